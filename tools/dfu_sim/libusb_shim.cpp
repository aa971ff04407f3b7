// The libusb-1.0 entry points that dfu-util imports, answered by simulated STM32 DFU devices
// on the ports of one root hub. Preloaded (LD_PRELOAD) into the real dfu-util, these
// definitions win over the system library's. Only what dfu-util uses is filled in; nothing
// but these devices is on the bus.

#include <libusb.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "stm32_dfu_device.h"

struct libusb_context {
    std::vector<dfu_sim::Stm32DfuDevice> ports;  // the device on port N is ports[N - 1]
};

struct libusb_device {
    libusb_context* context;
    uint8_t port_number;
    int references;
};

struct libusb_device_handle {
    libusb_device* device;
};

namespace {

// The state folders, separated by ':'; the Nth is the device on port N.
constexpr const char* kStateDirsVariable = "VANTREL_DFU_SIM_DIR";
constexpr uint8_t kBusNumber = 1;
constexpr uint8_t kFirstDeviceAddress = 7;  // on port 1; each further port the next one
// USB device addresses end at 127.
constexpr size_t kMaxPorts = 127 - kFirstDeviceAddress + 1;

// dfu-util gives a null context to some calls; there is only ever one.
libusb_context* the_context = nullptr;

dfu_sim::Stm32DfuDevice& Device(libusb_device* device) {
    return device->context->ports[device->port_number - 1U];
}

// An empty text is one empty entry: a port with nothing attached.
std::vector<std::string> SplitStateDirs(const std::string& list) {
    std::vector<std::string> dirs;
    size_t from = 0;
    for (size_t colon; (colon = list.find(':', from)) != std::string::npos; from = colon + 1) {
        dirs.push_back(list.substr(from, colon - from));
    }
    dirs.push_back(list.substr(from));
    return dirs;
}

uint16_t Le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

int libusb_init(libusb_context** context) {
    const char* list = std::getenv(kStateDirsVariable);
    const std::vector<std::string> dirs = SplitStateDirs(list ? list : "");
    if (dirs.size() > kMaxPorts) return LIBUSB_ERROR_INVALID_PARAM;
    auto* created = new (std::nothrow) libusb_context;
    if (created == nullptr) return LIBUSB_ERROR_NO_MEM;
    created->ports.reserve(dirs.size());
    for (const std::string& dir : dirs) created->ports.emplace_back(dir);
    the_context = created;
    if (context != nullptr) *context = created;
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* context) {
    if (context == nullptr) context = the_context;
    if (context == the_context) the_context = nullptr;
    delete context;
}

int libusb_set_option(libusb_context* /*context*/, enum libusb_option /*option*/, ...) {
    return LIBUSB_SUCCESS;
}

const struct libusb_version* libusb_get_version(void) {
    static const libusb_version version = {1, 0, 26, 11724, "", "dfu_sim"};
    return &version;
}

const char* libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        default:
            return "LIBUSB_ERROR_OTHER";
    }
}

ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    if (context == nullptr) context = the_context;
    if (context == nullptr || list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    auto** devices = static_cast<libusb_device**>(
        std::calloc(context->ports.size() + 1, sizeof(libusb_device*)));
    if (devices == nullptr) return LIBUSB_ERROR_NO_MEM;
    ssize_t count = 0;
    for (size_t port = 0; port < context->ports.size(); ++port) {
        if (!context->ports[port].Attached()) continue;
        devices[count++] = new libusb_device{context, static_cast<uint8_t>(port + 1), 1};
    }
    *list = devices;
    return count;
}

libusb_device* libusb_ref_device(libusb_device* device) {
    ++device->references;
    return device;
}

void libusb_unref_device(libusb_device* device) {
    if (device != nullptr && --device->references == 0) delete device;
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) return;
    if (unref_devices != 0) {
        for (libusb_device** device = list; *device != nullptr; ++device) {
            libusb_unref_device(*device);
        }
    }
    std::free(list);
}

int libusb_get_device_descriptor(libusb_device* device, struct libusb_device_descriptor* out) {
    const std::span<const uint8_t> d = Device(device).DeviceDescriptor();
    out->bLength = d[0];
    out->bDescriptorType = d[1];
    out->bcdUSB = Le16(&d[2]);
    out->bDeviceClass = d[4];
    out->bDeviceSubClass = d[5];
    out->bDeviceProtocol = d[6];
    out->bMaxPacketSize0 = d[7];
    out->idVendor = Le16(&d[8]);
    out->idProduct = Le16(&d[10]);
    out->bcdDevice = Le16(&d[12]);
    out->iManufacturer = d[14];
    out->iProduct = d[15];
    out->iSerialNumber = d[16];
    out->bNumConfigurations = d[17];
    return LIBUSB_SUCCESS;
}

// Builds libusb's parsed form of the device's configuration descriptor: one interface, one
// interface descriptor per alternate setting, the DFU functional descriptor as the extra bytes
// of the last one (where libusb puts descriptors that follow an interface descriptor).
int libusb_get_config_descriptor(libusb_device* device, uint8_t config_index,
                                 struct libusb_config_descriptor** config) {
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    const std::span<const uint8_t> raw = Device(device).ConfigurationDescriptor();
    const std::span<const uint8_t> functional = dfu_sim::Stm32DfuDevice::FunctionalDescriptor();

    auto* settings = new libusb_interface_descriptor[dfu_sim::kAltSettingCount]{};
    size_t at = raw[0];
    for (int alt = 0; alt < dfu_sim::kAltSettingCount; ++alt, at += raw[at]) {
        libusb_interface_descriptor& s = settings[alt];
        s.bLength = raw[at];
        s.bDescriptorType = raw[at + 1];
        s.bInterfaceNumber = raw[at + 2];
        s.bAlternateSetting = raw[at + 3];
        s.bNumEndpoints = raw[at + 4];
        s.bInterfaceClass = raw[at + 5];
        s.bInterfaceSubClass = raw[at + 6];
        s.bInterfaceProtocol = raw[at + 7];
        s.iInterface = raw[at + 8];
    }
    auto* extra = new unsigned char[functional.size()];
    std::memcpy(extra, functional.data(), functional.size());
    settings[dfu_sim::kAltSettingCount - 1].extra = extra;
    settings[dfu_sim::kAltSettingCount - 1].extra_length = static_cast<int>(functional.size());

    auto* interface = new libusb_interface{settings, dfu_sim::kAltSettingCount};
    *config = new libusb_config_descriptor{raw[0], raw[1], Le16(&raw[2]), raw[4],  raw[5], raw[6],
                                           raw[7], raw[8], interface,     nullptr, 0};
    return LIBUSB_SUCCESS;
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    if (config == nullptr) return;
    const libusb_interface* interface = config->interface;
    for (int alt = 0; alt < interface->num_altsetting; ++alt) {
        delete[] interface->altsetting[alt].extra;
    }
    delete[] interface->altsetting;
    delete interface;
    delete config;
}

uint8_t libusb_get_bus_number(libusb_device* /*device*/) {
    return kBusNumber;
}

uint8_t libusb_get_device_address(libusb_device* device) {
    return static_cast<uint8_t>(kFirstDeviceAddress + device->port_number - 1);
}

// Every device sits on a root hub port, so its port chain is that one number.
int libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int length) {
    if (length < 1) return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = device->port_number;
    return 1;
}

// Without permission on the device node, Linux libusb still enumerates the device and reads
// its descriptors from sysfs; only opening it fails.
int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    if (!Device(device).Attached()) return LIBUSB_ERROR_NO_DEVICE;
    if (Device(device).AccessDenied()) return LIBUSB_ERROR_ACCESS;
    *handle = new libusb_device_handle{libusb_ref_device(device)};
    return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle* handle) {
    if (handle == nullptr) return;
    libusb_unref_device(handle->device);
    delete handle;
}

int libusb_claim_interface(libusb_device_handle* /*handle*/, int interface_number) {
    return interface_number == dfu_sim::kInterface ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_release_interface(libusb_device_handle* /*handle*/, int interface_number) {
    return interface_number == dfu_sim::kInterface ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                     int alternate_setting) {
    if (interface_number != dfu_sim::kInterface) return LIBUSB_ERROR_NOT_FOUND;
    return Device(handle->device).SetAltSetting(alternate_setting);
}

// A reset re-enumerates the device; the bootloader comes back the same.
int libusb_reset_device(libusb_device_handle* /*handle*/) {
    return LIBUSB_SUCCESS;
}

int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                            unsigned int /*timeout*/) {
    return Device(handle->device)
        .ControlTransfer(dfu_sim::Setup{request_type, request, value, index, length}, data);
}
