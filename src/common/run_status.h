// What a command's run reports to the exit status. One rule decides it:
// status 0 when every selected entry and every named file was handled, 2 when
// the command ran to its end but at least one of them was not (a CRC error,
// an entry refused or passed over for an unknown method or kind, an output
// that could not be made, an operand that could not be added or removed).
// An entry left alone by the user's answer (No, Skip) or by the newer-file
// rule counts as handled. Usage, option and fatal errors end with 1 before
// a status is ever returned.
#pragma once

namespace kiv {

enum class Outcome {
    done,      // handled as asked
    passed_by, // left alone by the user's answer or the newer-file rule
    failed,    // not handled, and the failure was reported
};

inline constexpr int exit_success = 0;
inline constexpr int exit_fatal = 1;
inline constexpr int exit_incomplete = 2;

// Owned by one command's run; the entry and operand handlers feed it.
class RunStatus {
  public:
    void note(Outcome outcome) {
        if (outcome == Outcome::failed) incomplete_ = true;
    }
    void note_failure() { incomplete_ = true; }
    int exit_status() const { return incomplete_ ? exit_incomplete : exit_success; }

  private:
    bool incomplete_ = false;
};

} // namespace kiv
