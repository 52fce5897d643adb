// A fresh directory under /tmp, removed with everything in it on
// destruction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qr::testsupport {

class TempDir {
  public:
    // Makes /tmp/<prefix>-XXXXXX; throws std::runtime_error when it cannot,
    // which fails the test that wanted it.
    explicit TempDir(std::string_view prefix = "qr-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside it.
    std::string file(std::string_view name) const;
    // The names of the entries directly in it.
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// Writes an executable /bin/sh script `name` with `body` into `dir`;
// returns its path.
std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body);

}  // namespace qr::testsupport
