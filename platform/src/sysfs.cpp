#include "sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace kivo::platform::sysfs {

bool ReadText(const std::string& path, std::string* text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ' || buf[len - 1] == '\t' || buf[len - 1] == '\r'))
        --len;
    text->assign(buf, len);
    return true;
}

bool ReadInt(const std::string& path, int64_t* value) {
    std::string t;
    return ReadText(path, &t) && ParseInt(t, value);
}

bool ParseInt(const std::string& t, int64_t* value) {
    if (t.empty()) return false;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (*b == '+') ++b;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e) return false;
    *value = v;
    return true;
}

bool ListDir(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names->push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Attributes::Attributes(std::string dir) : dir_(std::move(dir)) {
    std::string text;
    if (ReadText(dir_ + "/uevent", &text)) {
        exists_ = true;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + pos, end - pos);
            pos = end + 1;
            static constexpr std::string_view kPrefix = "POWER_SUPPLY_";
            size_t eq = line.find('=');
            if (line.substr(0, kPrefix.size()) != kPrefix || eq == std::string_view::npos) continue;
            std::string name(line.substr(kPrefix.size(), eq - kPrefix.size()));
            for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            uevent_.emplace_back(std::move(name), std::string(line.substr(eq + 1)));
        }
        haveUevent_ = !uevent_.empty();
    } else {
        exists_ = Exists(dir_);
    }
}

bool Attributes::Text(const char* name, std::string* value) const {
    if (!haveUevent_) return exists_ && ReadText(dir_ + "/" + name, value);
    for (const auto& [n, v] : uevent_) {
        if (n == name) {
            *value = v;
            return true;
        }
    }
    return false;
}

bool Attributes::Int(const char* name, int64_t* value) const {
    std::string t;
    return Text(name, &t) && ParseInt(t, value);
}

}  // namespace kivo::platform::sysfs
