// Connection workers: one Session per connection, one reply frame per
// request frame (layout in connection.h). A worker serves a connection only
// while the event set (conn_events.h) reports bytes: it takes what is there,
// answers a request once its frame is complete, and hands the connection
// back. A bad frame length is answered with "invalid request size" and ends
// the connection (a frame not complete within g_cfg.frame_timeout_ms of its
// first byte is ended by the event set); a request that is not strict JSON
// (base/json_check.h), or that cannot be classified ("invalid request"),
// gets its error reply and the connection stays. A login that must wait for
// its turn (the throttle of failed logins) is parked in the Conn, which goes
// back to the event set until it is to ask again; the worker that takes it
// next goes on with that login before anything else.
//
// A worker that has just answered a logged-in connection first tries one
// receive for its next request when nothing waits in the connection queue
// (a client quick to answer has usually sent it already), and otherwise
// keeps it for a moment (kLingerUs) when nothing waits there and fewer
// than half of the workers are already doing so: a client that sends its
// next request at once is then served by the same worker, without the trip
// through the event set and the queue (two wake-ups, a re-arm and three
// locks per request). The half of the workers that never linger keep the
// queue moving, a connection with a partial frame goes back to the set (its
// frame time limit is kept there), and the wait is short enough that a
// stopping server does not notice it. While cores stand idle the wait
// begins with a short poll of the socket (spin_budget.h), which spares the
// sleep and the wake-up when the client answers within microseconds. Two
// waits in a row that ran out make the worker skip the next few, so
// connections whose clients pause between requests waste few waits.
//
// The frame reader takes a small request in one receive and may read the
// start of the next one with it (pipelining clients). Those bytes are served
// next without a look at the socket; when other connections wait in the
// queue the connection is queued again behind them instead, since the event
// set cannot see bytes already taken from the socket.
#include "runtime/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/config.h"
#include "base/json_check.h"
#include "base/json_text.h"
#include "base/request_bounds.h"
#include "base/stats.h"
#include "base/text_util.h"
#include "query/session.h"
#include "runtime/classify.h"
#include "runtime/conn_events.h"
#include "runtime/dispatch.h"
#include "runtime/job_queue.h"
#include "runtime/server_state.h"
#include "runtime/spin_budget.h"
#include "storage/table/slot_holds.h"

namespace {

void send_error(int fd, const char* message) {
    char* reply = make_error_json(message);
    send_json_response(fd, reply);
    free(reply);
}

// Answers one complete request frame (body is freed here). The reply's
// memory is charged until it is sent (base/request_bounds.h).
void serve_request(Conn* c, char* body, uint32_t len) {
    ReplyCharge charge;
    mark_activity();
    // Nothing but strict JSON gets past here (base/json_check.h): names and
    // values can only ever hold valid text, a row can only be one that
    // start-up loads, and every reply that echoes them stays valid JSON.
    // The frame was read whole: the connection goes on.
    char msg[128];
    if (json_request_check(body, len, size_t(len) + 1 + kFrameBodyRoom, msg, sizeof msg) != 0) {
        free(body);
        send_error(c->fd, msg);
        return;
    }
    const char* refusal = nullptr;
    Job* job = parse_request_taking(body, &refusal);  // the body goes with the Job
    if (!job) {
        send_error(c->fd, refusal ? refusal : "invalid request");
        return;
    }
    job->client_fd = c->fd;
    job->session = &c->session;
    int64_t wait_ms;
    {
        TableSlotHold hold;  // the table slots it finds stay its own while it runs
        wait_ms = dispatch_job(job);
    }
    if (wait_ms > 0) {
        conn_park(c, job, wait_ms);  // a login waiting for its turn
        return;
    }
    charge.sending = true;
    if (job->response) send_json_response(c->fd, job->response);
    job_free(job);
}

// Goes on with the login a Conn held parked: it runs, or waits again.
void serve_parked(Conn* c, Job* job) {
    ReplyCharge charge;
    int64_t wait_ms;
    {
        TableSlotHold hold;
        wait_ms = dispatch_resume(job);
    }
    if (wait_ms > 0) {
        conn_park(c, job, wait_ms);
        return;
    }
    if (job->response) send_json_response(c->fd, job->response);
    job_free(job);
}

// What serve_ready_connection did.
enum class Served {
    kClose,     // close the connection (peer gone, socket error, bad frame length)
    kPending,   // no complete frame yet: kept
    kAnswered,  // a request (or a parked login) was dealt with: kept
};

// Takes the bytes a ready connection has and answers a request whose frame
// is complete.
Served serve_ready_connection(Conn* c) {
    if (Job* parked = conn_unpark(c)) {
        serve_parked(c, parked);
        return Served::kAnswered;
    }
    char* body = nullptr;
    uint32_t len = 0;
    int rc = frame_reader_step(&c->reader, c->fd, &body, &len);
    if (rc == FRAME_PENDING) return Served::kPending;
    if (rc == FRAME_BAD_SIZE) {
        send_error(c->fd, "invalid request size");
        return Served::kClose;
    }
    if (rc != FRAME_OK) return Served::kClose;  // peer closed, socket error or no memory
    serve_request(c, body, len);
    return Served::kAnswered;
}

// How long a worker waits on the connection it just answered, and how much
// of that it may poll before it sleeps.
constexpr long kLingerUs = 500;
constexpr int64_t kSpinNs = 30000;
constexpr int64_t kPeekEveryNs = 2000;
constexpr int kSkipAfterTimeout = 7;

// Workers waiting on their last connection now (at most half of them).
std::atomic<int> g_lingering{0};

// Whether the worker may stay with the connection it just answered: a
// logged-in client with no frame begun and no login parked, while the
// server runs.
bool may_stay(const Conn* c) {
    return g_running && c->session.authenticated && c->reader.started_ms == 0 && !c->parked;
}

// Whether it may read the next request at once: also no other connection
// waits for a worker.
bool may_read_next(const Conn* c) { return may_stay(c) && conn_queue_depth() == 0; }

// Waits up to kLingerUs for bytes on the connection just answered: true
// when they came (or the socket closed: the next read finds that), false
// when the connection is to go back to the event set.
bool linger_for_next(Conn* c) {
    if (!may_stay(c)) return false;
    // Two waits in a row that ran out make this worker hand back the next
    // few connections at once: clients that pause between requests should
    // not keep workers waiting for nothing.
    thread_local int skip = 0;
    thread_local int misses = 0;
    if (skip > 0) {
        --skip;
        return false;
    }
    const int cap = g_cfg.connection_workers / 2;
    if (g_lingering.fetch_add(1, std::memory_order_relaxed) >= cap) {
        g_lingering.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    bool ready = false;
    if (conn_queue_depth() == 0) {
        // On a core nobody else wants, look for the next request for a few
        // microseconds before sleeping on it (spin_budget.h decides). The
        // socket is asked at most once per kPeekEveryNs: a look between two
        // pauses comes every few dozen nanoseconds, and asking the socket
        // each time would turn the poll into a stream of receive calls
        // (each taking the socket's lock) for a gain of a microsecond or two.
        thread_local PollHistory history;
        int64_t next_peek = 0;
        const int fd = c->fd;
        ready = spin_until(
            [&next_peek, fd] {
                const int64_t now = spin_clock_ns();
                if (now < next_peek) return false;
                next_peek = now + kPeekEveryNs;
                char b;
                return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 ||
                       (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            },
            kSpinNs, &history);
        if (!ready) {
            pollfd pfd{fd, POLLIN, 0};
            timespec ts{0, kLingerUs * 1000};
            ready = ppoll(&pfd, 1, &ts, nullptr) == 1;
            if (!ready && ++misses >= 2) {
                skip = kSkipAfterTimeout;
                misses = 0;
            }
        }
        if (ready) misses = 0;
    }
    g_lingering.fetch_sub(1, std::memory_order_relaxed);
    return ready;
}

// A worker's loop: serves ready connections until the server stops or, for
// a stand-in, until nothing came for a while (runtime/job_queue.h).
void serve_connections(bool stand_in) {
    while (g_running) {
        int fd = stand_in ? conn_queue_pop_stand_in() : conn_queue_pop();
        if (fd == kConnStandInEnds) return;
        if (fd < 0) continue;
        Conn* c = conn_take(fd);
        if (!c) continue;
        Served r = serve_ready_connection(c);
        while (r != Served::kClose && !c->parked) {
            if (frame_reader_has_ahead(&c->reader)) {
                // The next request's bytes were read with the last one: the
                // socket may be empty, so the event set would never report
                // them. While other connections wait, this one goes to the
                // back of the queue behind them, still busy.
                if (conn_queue_depth() > 0 && conn_requeue(c)) {
                    c = nullptr;
                    break;
                }
            } else if (r == Served::kAnswered && may_read_next(c)) {
                // A client that answers quickly has usually sent its next
                // request by now: one receive finds it, with no wait.
                r = serve_ready_connection(c);
                if (r != Served::kPending) continue;
                if (!linger_for_next(c)) break;
            } else if (!linger_for_next(c)) {
                break;
            }
            r = serve_ready_connection(c);
        }
        if (!c) continue;
        if (r != Served::kClose)
            conn_release(c);
        else
            conn_close(c);
    }
}

}  // namespace

void* connection_worker_thread(void*) {
    serve_connections(false);
    return nullptr;
}

void* connection_stand_in_thread(void*) {
    serve_connections(true);
    conn_queue_stand_in_ended();
    return nullptr;
}
