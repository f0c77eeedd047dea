// The bounds a request is served within, kept for the thread that serves it
// and taken on by the helper threads that run parts of its work
// (base/work_split.h hands them over):
//
// - ReplyCharge: the memory its reply buffers take while the reply is built
//   and sent, charged against the memory limit with the rows (the rule is
//   query/work_memory.h's; this keeps the figures and the list of the
//   charges alive, which a reply that must wait for memory looks at). The
//   connection worker opens one per request and it gives the whole charge
//   back when it ends, after the reply is sent.
// - StatementClock: the time limit of the statement it runs
//   (STATEMENT_TIMEOUT_SECONDS). The loops that can run long, the scans,
//   joins, cursor snapshots and procedure steps, call statement_time_check,
//   which reads the clock once every so many calls, so the call costs a
//   decrement. A statement past its time is refused with the message naming
//   the setting. Only work that changes nothing yet may look at it: a
//   change, once logged, is applied whatever the clock says.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class ReplyCharge {
  public:
    // The charge of the calling thread's replies from now on; may_wait:
    // whether a reply that meets the limit may wait for memory (not while
    // the thread holds what others wait for, as the committer running a
    // CALL does).
    explicit ReplyCharge(bool may_wait = true);
    ~ReplyCharge();  // gives the charge back; the thread's earlier one again
    ReplyCharge(const ReplyCharge&) = delete;
    ReplyCharge& operator=(const ReplyCharge&) = delete;

    // Bytes of the reply buffers alive (grown and not freed yet).
    std::atomic<uint64_t> buffers{0};
    // The largest figure a builder reported for what its reply holds (the
    // text kept outside those buffers, a join's work included).
    std::atomic<uint64_t> reported{0};
    // What the request has charged: at least the larger of the two, taken
    // ahead as they grow.
    std::atomic<uint64_t> charged{0};
    // The part of it in reply_charge_total() (the part a request's granted
    // share is not), until the charge ends.
    std::atomic<uint64_t> counted{0};
    // Built: the reply is being sent, and the charge will end without
    // growing.
    std::atomic<bool> sending{false};

  private:
    friend bool reply_charge_should_wait(const ReplyCharge* c);
    friend void reply_charge_list(ReplyCharge* c);
    const bool may_wait_;
    ReplyCharge* prev_;  // the thread's earlier charge
    // On the list of the charges that count (reply_charge_list).
    std::atomic<bool> listed_{false};
    ReplyCharge* older_ = nullptr;
    ReplyCharge* newer_ = nullptr;
};

// Puts c on the list of the charges that hold more than their granted
// share, which reply_charge_should_wait looks at; once is enough. Small
// replies never take the list's lock.
void reply_charge_list(ReplyCharge* c);
// For c, whose reply cannot grow within the limit: whether to wait for
// others to give memory back (true) or to be refused (false). It waits
// only while it holds the most of the replies being built (ties: the
// older; those being sent end without growing and are not counted): the
// others are refused when they meet the limit. So the request furthest
// along goes on, a single worker waits, and no wait goes round in a circle.
bool reply_charge_should_wait(const ReplyCharge* c);
// Goes up by one whenever a listed charge ends.
uint64_t reply_charge_ends();

// The calling thread's charge, or nullptr (nothing is charged then).
ReplyCharge* reply_charge_current();
// Every request's counted charge together.
uint64_t reply_charge_total();
// Adds to (or, negative, takes from) the total; the charge's own figures
// are the caller's to keep.
void reply_charge_total_add(int64_t delta);

// A time limit for the statements the calling thread runs while it lives
// (seconds; 0 leaves none). The thread's earlier limit comes back at its end.
class StatementClock {
  public:
    explicit StatementClock(int seconds);
    ~StatementClock();
    StatementClock(const StatementClock&) = delete;
    StatementClock& operator=(const StatementClock&) = delete;

  private:
    int64_t prev_deadline_ms_;
    int prev_seconds_;
};

// 0 while the statement is within its time (or has no limit); -1 with
// "statement took longer than the time limit (STATEMENT_TIMEOUT_SECONDS=N):
// narrow the query" once it is past it, and at every later call.
int statement_time_check_slow(char* err, size_t errlen);
extern thread_local uint32_t t_statement_time_countdown;
inline int statement_time_check(char* err, size_t errlen) {
    if (--t_statement_time_countdown != 0) return 0;
    return statement_time_check_slow(err, errlen);
}

// What a helper thread takes on from the thread whose work it runs: both
// bounds above. RequestBoundsAdopt sets them for its life.
struct RequestBounds {
    ReplyCharge* charge = nullptr;
    int64_t deadline_ms = 0;
    int seconds = 0;
};
RequestBounds request_bounds_current();
class RequestBoundsAdopt {
  public:
    explicit RequestBoundsAdopt(const RequestBounds& b);
    ~RequestBoundsAdopt();
    RequestBoundsAdopt(const RequestBoundsAdopt&) = delete;
    RequestBoundsAdopt& operator=(const RequestBoundsAdopt&) = delete;

  private:
    RequestBounds prev_;
};
