#include "lazy_lib.h"

#include <dlfcn.h>

#include <mutex>

namespace kivo::platform::lazy {
namespace {

struct Loaded {
    std::once_flag once;
    void* handle = nullptr;
};

void* Handle(Library lib) {
    static Loaded systemd, udev;
    Loaded& l = lib == Library::kSystemd ? systemd : udev;
    std::call_once(l.once, [&] {
        const char* name = lib == Library::kSystemd ? "libsystemd.so.0" : "libudev.so.1";
        // Kept for the life of the process: handles and callbacks into it may be held anywhere.
        l.handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    });
    return l.handle;
}

}  // namespace

void* Symbol(Library lib, const char* name) {
    void* h = Handle(lib);
    return h ? ::dlsym(h, name) : nullptr;
}

bool Available(Library lib) { return Handle(lib) != nullptr; }

}  // namespace kivo::platform::lazy
