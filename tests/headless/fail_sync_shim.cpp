// Preloaded (LD_PRELOAD) into the headless updater: fsync and fdatasync of the file that
// VANTREL_FAIL_SYNC_OF names fail with EIO, as on a disk that failed under the write. Every
// other file is synced as usual.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool IsTheNamedFile(int fd) {
    const char* path = std::getenv("VANTREL_FAIL_SYNC_OF");
    struct stat named {};
    struct stat open {};
    return path != nullptr && ::stat(path, &named) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

template <typename Call>
int Sync(const char* name, int fd) {
    if (IsTheNamedFile(fd)) {
        errno = EIO;
        return -1;
    }
    static const auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
    return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
    return Sync<int (*)(int)>("fsync", fd);
}

extern "C" int fdatasync(int fd) {
    return Sync<int (*)(int)>("fdatasync", fd);
}
