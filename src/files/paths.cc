#include "files/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace qr::files {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view e = path.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(e);  // a relative path keeps its leading ".."
            }
            continue;
        }
        parts.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string lastElement(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string uploadName(std::string_view name) {
    std::string base = lastElement(cleanPath("/" + std::string(name)));
    if (base.empty() || base == "." || base == "/") return "";
    return base;
}

bool withinDir(std::string_view dir, std::string_view path) {
    std::string d = cleanPath(dir), p = cleanPath(path);
    if (p == d) return true;
    d += '/';
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0;
}

Result<std::string> absolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    std::string buf(PATH_MAX, '\0');
    if (!::getcwd(buf.data(), buf.size())) return Error::sys("getwd", errno);
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return cleanPath(buf + "/" + std::string(path));
}

std::string relativeTo(std::string_view dir, std::string_view path) {
    std::string d = cleanPath(dir), p = cleanPath(path);
    if (p == d) return ".";
    if (d == "/") return p.substr(1);
    return p.substr(d.size() + 1);
}

}  // namespace qr::files
