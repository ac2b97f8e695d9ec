// The panel backlights below R/sys/class/backlight.
#include <cerrno>

#include "kivo/platform/errors.h"
#include "kivo/platform/monitor.h"
#include "kivo/platform/root.h"
#include "sysfs.h"

namespace kivo::platform {

// Clears the list first, so any failure leaves it empty; each directory entry found under the
// backlight class becomes one device named after it.
uint32_t EnumBacklights(std::vector<BacklightDevice>* devices) {
    devices->clear();
    const std::string dir = SysClassDir() + "/backlight";
    std::vector<std::string> names;
    if (!sysfs::ListDir(dir, &names)) {
        const int err = errno;
        // No backlight directory at all means zero devices and success; any other listing failure
        // is returned as its Win32 code.
        return err == ENOENT || err == ENOTDIR ? ERROR_SUCCESS : Win32FromErrno(err);
    }
    for (std::string& name : names) {
        if (name.empty() || name[0] == '.') continue;
        BacklightDevice dev;
        int64_t max = 0;
        // An unreadable max_brightness does not drop the device: it is still listed, with
        // maxBrightness left at its initial value.
        if (sysfs::ReadInt(dir + "/" + name + "/max_brightness", &max)) dev.maxBrightness = max;
        dev.name = std::move(name);
        devices->push_back(std::move(dev));
    }
    return ERROR_SUCCESS;
}

}  // namespace kivo::platform
