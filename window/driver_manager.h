#pragma once

#include <QString>

// Compares, installs, removes and checks the USB-to-UART bridge's macOS driver.
class IDriverManager {
public:
    enum Version { SameDriver = 0, NoDriver = 1, OldDriver = 2 };

    virtual ~IDriverManager() = default;
    virtual int CheckDriverVersion() = 0;
    virtual bool UninstallDriver() = 0;
    virtual bool InstallDriver() = 0;
    virtual bool CheckDriverEnabled() = 0;
};

// Where the driver lives and which system programs act on it; replaceable so the
// logic runs against stand-in programs off macOS.
struct DriverEnvironment {
    QString installed_app = "/Applications/CP210xVCPDriver.app";
    QString installed_executable =
        "/Applications/CP210xVCPDriver.app/Contents/MacOS/CP210xVCPDriver";
    QString shipped_app;
    QString shipped_executable;
    QString systemextensionsctl = "systemextensionsctl";
    QString osascript = "osascript";
    QString cp = "cp";
    int step_timeout_ms = 60000;   // uninstall, removal, installer run
    int short_timeout_ms = 30000;  // copy, installer start, extension listing

    // The shipped driver sits in the resources beside the executable's folder.
    static DriverEnvironment ForApplicationDir(const QString& application_dir);
};

// Systems other than macOS ship the bridge's driver themselves: nothing to compare,
// install or enable.
class NoDriverManager final : public IDriverManager {
public:
    int CheckDriverVersion() override { return SameDriver; }
    bool UninstallDriver() override { return false; }
    bool InstallDriver() override { return true; }
    bool CheckDriverEnabled() override { return true; }
};

class DriverManager final : public IDriverManager {
public:
    explicit DriverManager(DriverEnvironment environment);

    int CheckDriverVersion() override;
    bool UninstallDriver() override;
    bool InstallDriver() override;
    bool CheckDriverEnabled() override;

private:
    DriverEnvironment env_;
};
