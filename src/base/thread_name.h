// Names the calling thread, so that `ps -L`, gdb and /proc show what each
// thread of the process is for.
#pragma once

#include <string>
#include <string_view>

namespace qr {

// Sets the calling thread's name. Linux keeps at most 15 bytes: a longer name
// is cut there. Failure is ignored (a name is an aid, not a function).
void setThreadName(std::string_view name);

// The calling thread's name as the kernel has it.
std::string threadName();

}  // namespace qr
