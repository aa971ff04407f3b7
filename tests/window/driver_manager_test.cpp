/*
 * Exercises DriverManager's version check, enabled check, uninstall and install against a
 * temporary folder tree instead of the real system. A test builds a DriverSandbox, writes
 * application files or small shell scripts at the paths in its env, and then constructs a
 * DriverManager from that env. Results are judged by the return value and, where programs get
 * started, by a log file the scripts append to, so the order of its lines is the order of the
 * steps.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tests/support/qt_messages.h"
#include "window/driver_manager.h"

namespace {

// A fake /Applications and resources folder with stand-in system programs.
class DriverSandbox {
public:
    // The applications themselves are left to the test, so an untouched sandbox has neither an
    // installed nor a shipped driver. The cp entry is a bare name, not a sandbox path: a copy uses
    // the system's cp unless a test replaces it.
    DriverSandbox() {
        env.installed_app = root.filePath("Applications/CP210xVCPDriver.app");
        env.installed_executable = env.installed_app + "/Contents/MacOS/CP210xVCPDriver";
        env.shipped_app = root.filePath("Resources/CP210xVCPDriver.app");
        env.shipped_executable = env.shipped_app + "/Contents/MacOS/CP210xVCPDriver";
        env.systemextensionsctl = root.filePath("bin/systemextensionsctl");
        env.osascript = root.filePath("bin/osascript");
        env.cp = "cp";
        env.step_timeout_ms = 5000;
        env.short_timeout_ms = 5000;
        QDir().mkpath(root.filePath("bin"));
        QDir().mkpath(root.filePath("Applications"));
    }

    void WriteFile(const QString& path, const QByteArray& content, bool executable = false) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // A failed ASSERT returns from this function alone; the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closed before anything runs it: Linux refuses to execute a file that is still open for
        // writing.
        file.close();
        if (executable) file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }
    void Script(const QString& path, const QByteArray& body) {
        WriteFile(path, "#!/bin/sh\n" + body + "\n", true);
    }
    // A file that cannot be opened reads as empty, so only a non-empty expected text proves that
    // the file exists.
    QByteArray Read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString Log() const { return root.filePath("log"); }

    QTemporaryDir root;
    DriverEnvironment env;
};

TEST(DriverVersion, MissingApplicationIsNoDriver) {
    DriverSandbox s;
    s.WriteFile(s.env.shipped_executable, "v2");
    EXPECT_EQ(DriverManager(s.env).CheckDriverVersion(), IDriverManager::NoDriver);
}

TEST(DriverVersion, ApplicationWithoutExecutableIsNoDriver) {
    DriverSandbox s;
    QDir().mkpath(s.env.installed_app);
    s.WriteFile(s.env.shipped_executable, "v2");
    EXPECT_EQ(DriverManager(s.env).CheckDriverVersion(), IDriverManager::NoDriver);
}

TEST(DriverVersion, ComparesWholeExecutables) {
    DriverSandbox s;
    s.WriteFile(s.env.installed_executable, QByteArray(4096, 'a'));
    s.WriteFile(s.env.shipped_executable, QByteArray(4096, 'a'));
    EXPECT_EQ(DriverManager(s.env).CheckDriverVersion(), IDriverManager::SameDriver);
    QByteArray changed(4096, 'a');
    // Same length, and the first 4000 bytes still match, so comparing sizes or just the beginning
    // would miss the difference.
    changed[4000] = 'b';
    s.WriteFile(s.env.shipped_executable, changed);
    EXPECT_EQ(DriverManager(s.env).CheckDriverVersion(), IDriverManager::OldDriver);
}

TEST(DriverVersion, MissingShippedExecutableIsNoDriver) {
    DriverSandbox s;
    s.WriteFile(s.env.installed_executable, "v1");
    EXPECT_EQ(DriverManager(s.env).CheckDriverVersion(), IDriverManager::NoDriver);
}

struct EnabledCase {
    const char* name;
    QByteArray listing;
    bool enabled;
};

class DriverEnabled : public testing::TestWithParam<EnabledCase> {};

TEST_P(DriverEnabled, NeedsIdentifierAndStateOnOneLine) {
    DriverSandbox s;
    // Any first argument but "list" ends the script with status 3. The quoted 'EOF' keeps the
    // shell from expanding the listing, and a non-empty listing must end in a newline so that the
    // closing EOF stands on its own line.
    s.Script(s.env.systemextensionsctl,
             "[ \"$1\" = list ] || exit 3\ncat <<'EOF'\n" + GetParam().listing + "EOF");
    EXPECT_EQ(DriverManager(s.env).CheckDriverEnabled(), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverEnabled,
    testing::Values(
        EnabledCase{"activated_enabled",
                    "1 extension(s)\n*\t*\tT7Q\tcom.silabs.cp210x "
                    "(6.0.2/6.0.2)\tCP210x\t[activated enabled]\n",
                    true},
        EnabledCase{"waiting_for_user",
                    "*\t*\tT7Q\tcom.silabs.cp210x (6.0.2)\t[activated waiting for user]\n", false},
        EnabledCase{"state_on_another_line",
                    "*\t*\tT7Q\tcom.silabs.cp210x (6.0.2)\n\tother\t[activated enabled]\n", false},
        EnabledCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverEnabledTool, MissingToolMeansNotEnabled) {
    DriverSandbox s;
    s.env.systemextensionsctl = s.root.filePath("bin/none");
    EXPECT_FALSE(DriverManager(s.env).CheckDriverEnabled());
}

TEST(DriverUninstall, RunsUninstallThenRemovalScript) {
    DriverSandbox s;
    s.Script(s.env.installed_executable, "echo \"driver $1\" >> " + s.Log().toUtf8());
    s.Script(s.env.osascript, "echo \"osascript $1 $2\" >> " + s.Log().toUtf8());
    EXPECT_TRUE(DriverManager(s.env).UninstallDriver());
    EXPECT_EQ(s.Read(s.Log()),
              "driver uninstall\nosascript -e do shell script \"rm -rf "
              "/Applications/CP210xVCPDriver.app\" with administrator privileges\n");
}

TEST(DriverUninstall, CancelledPasswordPromptIsAFailure) {
    DriverSandbox s;
    // The uninstaller succeeds here, so the failure can come from the removal step alone.
    s.Script(s.env.installed_executable, "exit 0");
    s.Script(s.env.osascript, "echo 'User canceled. (-128)' >&2; exit 1");
    EXPECT_FALSE(DriverManager(s.env).UninstallDriver());
}

TEST(DriverUninstall, HangingUninstallerFailsWithoutRunningRemoval) {
    DriverSandbox s;
    s.env.step_timeout_ms = 300;
    // With exec the sleep replaces the shell, so the started process is the sleep itself and
    // ending it leaves no child behind. It far outlasts the 300 ms limit.
    s.Script(s.env.installed_executable, "exec sleep 30");
    s.Script(s.env.osascript, "echo ran >> " + s.Log().toUtf8());
    EXPECT_FALSE(DriverManager(s.env).UninstallDriver());
    EXPECT_FALSE(QFile::exists(s.Log()));
}

TEST(DriverInstall, CopiesShippedAppThenRunsItsInstaller) {
    DriverSandbox s;
    // The script logs to an absolute path, so its copy under Applications writes to the same log.
    s.Script(s.env.shipped_executable, "echo \"installed $1\" >> " + s.Log().toUtf8());
    EXPECT_TRUE(DriverManager(s.env).InstallDriver());
    EXPECT_EQ(s.Read(s.env.installed_executable), s.Read(s.env.shipped_executable));
    EXPECT_EQ(s.Read(s.Log()), "installed install\n");
}

TEST(DriverInstall, EveryStepIsTriedAndTheResultIsTrue) {
    DriverSandbox s;  // the copy fails, so there is no installer to start
    // The assignment points env at the failing cp and passes the same path on to Script.
    s.Script(s.env.cp = s.root.filePath("bin/cp"),
             "echo \"copy $*\" >> " + s.Log().toUtf8() + "\nexit 1");
    bool result = false;
    const QStringList lines =
        test::QtMessagesOf([&] { result = DriverManager(s.env).InstallDriver(); });
    EXPECT_TRUE(result);
    EXPECT_EQ(s.Read(s.Log()),
              "copy -R " + s.env.shipped_app.toUtf8() + " " + s.env.installed_app.toUtf8() + "\n");
    // The installer is tried although the copy failed.
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("Install failed to start with error: "))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("Install failed with error: ")) << lines[1].toStdString();
}

}  // namespace
