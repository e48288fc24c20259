#pragma once

// Orders this process's use of the store file: statements that read may run
// together, a statement that writes runs alone, and everyone is let in in
// arrival order.
//
// SQLite keeps its connections apart through file locks, but a connection
// that finds the file locked only polls for it with growing sleeps. With a
// steady stream of commits (one user queueing fast on a slow disk), another
// caller's read or write can keep missing the short gaps between them until
// its busy timeout runs out. Queueing here first means our own connections
// never wait on each other's file locks; the busy timeout is left for other
// processes that open the same file.

#include <cstdint>

#include "vqr/base/mutex.hpp"

namespace vqr::sync::detail {

class AccessGate {
 public:
  enum class Mode { Read, Write };

  class Pass {
   public:
    Pass(AccessGate& gate, Mode mode);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    AccessGate& gate_;
    Mode mode_;
  };

 private:
  void enter(Mode mode) VQR_EXCLUDES(mu_);
  void leave(Mode mode) VQR_EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  std::uint64_t next_ticket_ VQR_GUARDED_BY(mu_) = 0;
  std::uint64_t serving_ VQR_GUARDED_BY(mu_) = 0;  // the ticket that may enter next
  int readers_ VQR_GUARDED_BY(mu_) = 0;            // readers inside
};

}  // namespace vqr::sync::detail
