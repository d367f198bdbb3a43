// The exceptions of kiv's library. Every condition that ends an operation is
// a kiv::Error (a std::runtime_error); its what() is the text kiv prints
// after "Kiv: Fatal error: " (or "Kiv: Error: "), with the system's reason
// after ": " when a system call failed. The library never prints.
#pragma once

#include <stdexcept>
#include <string>

namespace kiv {

class Error : public std::runtime_error {
  public:
    // `text` as kiv prints it (one final newline is dropped); `system_error`
    // is the errno value of the call that failed, 0 for none.
    explicit Error(const std::string& text, int system_error = 0);
    // The errno value of the failed call; 0 when the condition is the data's.
    int system_error() const noexcept { return system_error_; }

  private:
    int system_error_;
};

// A header that cannot be read: the archive is damaged or is no archive.
class FormatError : public Error {
  public:
    using Error::Error;
};

// An entry whose data do not match its header: the CRC differs, or the
// method is one kiv does not know.
class DataError : public Error {
  public:
    using Error::Error;
};

} // namespace kiv
