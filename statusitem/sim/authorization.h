// The simulated Authorization Services: tests choose how the administrator
// dialog and the start of the program end; an approved start really runs the
// program as the current user, as the real service does: a child of the
// caller that nobody reaps, whose standard input and output are one socket
// (the caller's end reads its output and writes its input), standard error
// inherited. Every authorisation
// object's life is kept as a Session record for tests to read.
//
// Threading: any thread; several requests may run at once. One mutex guards
// the plan and the records; it is never held while a program runs or a
// stream is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace ql::statusitem::sim {

inline constexpr std::int32_t kAuthDenied = -60005;
inline constexpr std::int32_t kAuthCanceled = -60006;
inline constexpr std::int32_t kToolExecuteFailure = -60031;

enum class Verdict {
  approve,       // the user authenticates; the program starts
  cancel,        // the user dismisses the dialog: kAuthCanceled
  refuse,        // authentication fails or the right is denied: `code`
  refuseStart,   // approved, but the platform refuses the start: `code`
  refuseCreate,  // no authorisation object can be made: `code`
};

struct Plan {
  Verdict verdict = Verdict::approve;
  std::int32_t code = 0;
};

struct RightsRequest {
  std::string right;
  std::string envName;
  std::string envValue;  // the bytes passed, exactly
  std::uint32_t flags = 0;
  std::int32_t result = 0;
};

// One authorisation object, from creation to free.
struct Session {
  std::vector<RightsRequest> requests;
  bool granted = false;
  bool startTried = false;
  std::string path;
  std::vector<std::string> args;  // without the program name
  std::uint32_t startFlags = 0;
  std::int32_t startResult = 0;
  pid_t pid = 0;                  // the started program, 0 if none
  int frees = 0;                  // more than 1 is a double free
  std::uint32_t freeFlags = 0;    // of the last free
};

// The caller's end of a started program's standard input and output.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // Up to `size` bytes; 0 at end of stream or on a read error.
  std::size_t read(void* buffer, std::size_t size);
  int fd() const;
  // Closes the stream; the program is left for the caller to reap.
  void close();

 private:
  int fd_;
};

class AuthorizationService {
 public:
  static AuthorizationService& shared();  // never destroyed

  // How later requests end.
  void setPlan(Plan plan);
  // What runs while each later dialog stands open (what the user's other
  // programs may do meanwhile), called without the service's lock; empty:
  // nothing.
  void setWhileAsking(std::function<void()> fn);
  // Copies of every session so far, oldest first.
  std::vector<Session> sessions() const;

  // The platform's calls; each returns the platform's status code.
  std::int32_t create(Session** out);
  std::int32_t copyRights(Session* session, const char* right,
                          const char* envName, std::span<const char> envValue,
                          std::uint32_t flags);
  // `args` ends with a null entry. On success *out owns the output stream.
  std::int32_t execute(Session* session, const char* path, std::uint32_t flags,
                       char* const* args, Output** out);
  std::int32_t free(Session* session, std::uint32_t flags);

 private:
  AuthorizationService() = default;

  mutable std::mutex mu_;
  Plan plan_;                     // guarded by mu_
  std::function<void()> whileAsking_;  // guarded by mu_
  std::deque<Session> sessions_;  // guarded by mu_; addresses stay stable
};

}  // namespace ql::statusitem::sim
