// Sets variables of this process's environment and puts the old values
// back when it goes (a variable that was unset is unset again).
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qr::testsupport {

class EnvSet {
  public:
    explicit EnvSet(const std::map<std::string, std::string>& vars) {
        for (const auto& [k, v] : vars) {
            const char* old = std::getenv(k.c_str());
            old_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            ::setenv(k.c_str(), v.c_str(), 1);
        }
    }
    ~EnvSet() {
        for (const auto& [k, v] : old_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }
    EnvSet(const EnvSet&) = delete;
    EnvSet& operator=(const EnvSet&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> old_;
};

}  // namespace qr::testsupport
