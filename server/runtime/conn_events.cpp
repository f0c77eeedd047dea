// The event set of open connections (see conn_events.h): accept, the cap of
// open connections and the share of those not logged in, the hand-over to
// the connection queue and back, logins parked until their turn, and the
// login and frame time limits.
#include "runtime/conn_events.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/config.h"
#include "base/json_text.h"
#include "base/stats.h"
#include "query/session_cursor.h"
#include "runtime/job_queue.h"
#include "runtime/peer_address.h"
#include "runtime/server_state.h"

KyMutex& g_conn_set_lock = *new KyMutex;

namespace {

enum ConnState { kIdle = 0, kBusy = 1, kWaiting = 2 };

// A moment at which a connection's time limits are to be checked: its login
// deadline (queued at accept) or the deadline of a started frame (queued when
// a worker hands back a connection whose frame is incomplete). Entries of
// connections that closed, or whose limit no longer applies, are dropped when
// they come due; so the check costs nothing for connections that are simply
// idle.
struct Deadline {
    int64_t at;  // frame_clock_ms()
    int fd;
    uint64_t id;  // Conn::id: the fd may belong to a newer connection by then
};
struct LaterFirst {
    bool operator()(const Deadline& a, const Deadline& b) const { return a.at > b.at; }
};

// Connections not logged in that no worker holds (idle, or a login waiting
// for its turn), by Conn::id: oldest first. Those a worker holds are left
// out while it does, so the search for one to close never walks them.
using ClosableSet = std::map<uint64_t, Conn*>;

struct ConnRegistry {
    std::unordered_map<int, Conn*> by_fd GUARDED_BY(g_conn_set_lock);  // every open connection
    std::priority_queue<Deadline, std::vector<Deadline>, LaterFirst> due
        GUARDED_BY(g_conn_set_lock);
    uint64_t next_id GUARDED_BY(g_conn_set_lock) = 1;
    // Connections not logged in, counted per client address.
    std::unordered_map<std::string, size_t> pending_by_address GUARDED_BY(g_conn_set_lock);
    ClosableSet closable GUARDED_BY(g_conn_set_lock);
    std::unordered_map<std::string, ClosableSet> closable_by_address GUARDED_BY(g_conn_set_lock);
    size_t waiting GUARDED_BY(g_conn_set_lock) = 0;  // connections in the waiting state
    int epoll_fd = -1;     // set before the first connection, then fixed
    size_t max_conns = 0;  // likewise
    size_t max_pending_per_address = 0;  // likewise
};
// Never destroyed: workers may still hand connections back while the process
// exits, and what it lists stays reachable to the end.
ConnRegistry& g_conns = *new ConnRegistry;

// The longest the set waits between two looks at the deadlines due; a
// deadline sooner than that is looked at when it comes, and while logins
// wait (their deadlines are set by the workers meanwhile) the set looks at
// least every kWaitingLookMs.
constexpr int kSweepMs = 200;
constexpr int kWaitingLookMs = 20;
constexpr uint32_t kArmed = EPOLLIN | EPOLLONESHOT;
// Clients accepted in one go before the set's events are looked at again: a
// flood of new connections must not hold up the ones already taken.
constexpr int kAcceptBatch = 256;
// Connections not logged in that no worker holds looked at, oldest first,
// for a silent one to close, before the oldest of them is closed instead.
constexpr int kVictimLooks = 16;

const char kBusyReply[] = "{\"ok\":false,\"error\":\"server busy: too many connections\"}";
const char kEvictedReply[] =
    "{\"ok\":false,\"error\":\"server busy: too many connections not logged in\"}";

// The cap of open connections: the descriptor limit less a reserve for the
// data files, logs and the listener (a quarter, at least 16, at most 1024).
size_t connection_cap() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
    const uint64_t limit = rl.rlim_cur;
    uint64_t reserve = limit / 4;
    if (reserve < 16) reserve = 16;
    if (reserve > 1024) reserve = 1024;
    return limit > reserve ? static_cast<size_t>(limit - reserve) : 0;
}

// The share of the cap that one address may hold in connections not logged
// in: at least one.
size_t pending_share(size_t cap) {
    const uint64_t n = static_cast<uint64_t>(cap) *
                       static_cast<uint64_t>(g_cfg.pending_login_share_percent) / 100;
    return n < 1 ? 1 : static_cast<size_t>(n);
}

// Sends a last reply without waiting, lets the peer read it, and closes.
// Bytes the client already sent are read away first: closing with unread
// input would reset the connection and could drop the reply on the way.
void send_last_and_close(int fd, const char* reply) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (reply) send_json_response(fd, reply);
    char sink[4096];
    for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; i++) {}
    shutdown(fd, SHUT_WR);
    close(fd);
}

void refuse_busy(int fd) { send_last_and_close(fd, kBusyReply); }

void session_init(Session* s, int fd) {
    memset(s, 0, sizeof *s);
    strcpy(s->current_database, "default");
    if (peer_ip_string(fd, s->peer_address, sizeof s->peer_address) != 0 || !s->peer_address[0])
        strcpy(s->peer_address, "unknown");
    s->from_localhost = is_localhost_ip(s->peer_address) ? 1u : 0u;
}

// Frees a Conn that is in no set and no queue any more.
void conn_destroy(Conn* c) {
    session_cursors_free_all(&c->session);  // pins and accounted memory of this connection
    frame_reader_reset(&c->reader);
    if (c->parked) job_free(c->parked);
    delete c;
}

// Makes a connection not logged in that no worker holds one that may be
// closed for a newcomer. Without memory for the lists it is simply never
// chosen.
void closable_add_locked(Conn* c) REQUIRES(g_conn_set_lock) {
    if (!c->pending || c->closable) return;
    try {
        ClosableSet& mine = g_conns.closable_by_address[c->session.peer_address];
        try {
            mine[c->id] = c;
            g_conns.closable[c->id] = c;
        } catch (...) {
            mine.erase(c->id);
            if (mine.empty()) g_conns.closable_by_address.erase(c->session.peer_address);
            throw;
        }
        c->closable = true;
    } catch (...) {}
}

void closable_remove_locked(Conn* c) REQUIRES(g_conn_set_lock) {
    if (!c->closable) return;
    c->closable = false;
    g_conns.closable.erase(c->id);
    auto a = g_conns.closable_by_address.find(c->session.peer_address);
    if (a == g_conns.closable_by_address.end()) return;
    a->second.erase(c->id);
    if (a->second.empty()) g_conns.closable_by_address.erase(a);
}

// Counts a connection as not logged in; throws when memory runs out (then
// it is not counted).
void pending_add_locked(Conn* c) REQUIRES(g_conn_set_lock) {
    g_conns.pending_by_address[c->session.peer_address]++;
    c->pending = true;
}

void pending_remove_locked(Conn* c) REQUIRES(g_conn_set_lock) {
    if (!c->pending) return;
    closable_remove_locked(c);
    c->pending = false;
    auto a = g_conns.pending_by_address.find(c->session.peer_address);
    if (a == g_conns.pending_by_address.end()) return;
    if (--a->second == 0) g_conns.pending_by_address.erase(a);
}

// Takes a connection out of the set and of every list, for closing.
void unlist_locked(Conn* c) REQUIRES(g_conn_set_lock) {
    if (c->state == kWaiting) {
        g_conns.waiting--;
        c->state = kBusy;
    }
    epoll_ctl(g_conns.epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    g_conns.by_fd.erase(c->fd);
    pending_remove_locked(c);
}

// A connection that has started talking: part of a request read or waiting
// in its socket, or a login waiting for its turn.
bool has_started(const Conn* c) REQUIRES(g_conn_set_lock) {
    if (c->reader.started_ms != 0 || c->parked) return true;
    int unread = 0;
    return ioctl(c->fd, FIONREAD, &unread) == 0 && unread > 0;
}

// The connection of set to close for a newcomer: among the oldest few, the
// oldest silent one, else the oldest; nullptr when the set is empty (every
// connection not logged in is held by a worker).
Conn* pick_victim_locked(const ClosableSet& set) REQUIRES(g_conn_set_lock) {
    int looks = 0;
    for (const auto& e : set) {
        if (++looks > kVictimLooks) break;
        if (!has_started(e.second)) return e.second;
    }
    return set.empty() ? nullptr : set.begin()->second;
}

// Whether one more connection from address can be taken; a connection not
// logged in that has to go for it is unlisted and given in *victim. When
// the address's share is reached but workers hold all its connections not
// logged in, the newcomer is taken as long as the cap allows: those are
// few (a worker or a place in the connection queue each) and are likely
// logging in.
bool make_room_locked(const char* address, Conn** victim) REQUIRES(g_conn_set_lock) {
    *victim = nullptr;
    auto a = g_conns.pending_by_address.find(address);
    if (a != g_conns.pending_by_address.end() && a->second >= g_conns.max_pending_per_address) {
        auto mine = g_conns.closable_by_address.find(address);
        if (mine != g_conns.closable_by_address.end()) *victim = pick_victim_locked(mine->second);
    }
    if (!*victim && g_conns.by_fd.size() >= g_conns.max_conns) {
        *victim = pick_victim_locked(g_conns.closable);
        if (!*victim) return false;
    }
    if (*victim) unlist_locked(*victim);
    return true;
}

// A new client: into the set as idle, or "server busy" when none can be taken.
// A connection not logged in that must make room for it is told so and
// closed.
void admit(int fd) {
    stats_add(&g_stats.counters.total_connections, 1);
    Conn* c = new (std::nothrow) Conn;
    if (!c) {
        refuse_busy(fd);
        return;
    }
    c->fd = fd;
    c->opened_ms = frame_clock_ms();
    c->reader = FrameReader{};
    c->reader.read_ahead = true;  // a small request in one receive
    session_init(&c->session, fd);
    // A client that stops reading its replies cannot hold a worker in a send
    // for longer than a frame may take.
    timeval tv{g_cfg.frame_timeout_ms / 1000, (g_cfg.frame_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    c->parked = nullptr;
    c->wake_ms = 0;
    Conn* victim = nullptr;
    bool taken = false;
    {
        KyMutexLock g(g_conn_set_lock);
        c->state = kIdle;
        c->frame_due_for = 0;
        c->pending = false;
        c->closable = false;
        if (make_room_locked(c->session.peer_address, &victim)) {
            c->id = g_conns.next_id++;
            bool listed = false;
            try {
                g_conns.by_fd[fd] = c;
                pending_add_locked(c);
                g_conns.due.push(Deadline{
                    c->opened_ms + static_cast<int64_t>(g_cfg.login_timeout_seconds) * 1000, fd,
                    c->id});
                listed = true;
            } catch (...) {}
            if (listed) {
                epoll_event ev{};
                ev.events = kArmed;
                ev.data.ptr = c;
                taken = epoll_ctl(g_conns.epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
                if (taken) closable_add_locked(c);
            }
            // A deadline left queued finds no connection.
            if (!taken) unlist_locked(c);
        }
    }
    if (victim) {
        send_last_and_close(victim->fd, kEvictedReply);
        conn_destroy(victim);
    }
    if (taken) return;
    delete c;
    refuse_busy(fd);
}

// Accepts every pending client. spare is a descriptor held back so that,
// when none is left, one client at a time can still be told "server busy".
// false when no descriptor could be had at all (the caller backs off).
bool accept_pending(int listen_fd, int* spare) {
    for (int n = 0; n < kAcceptBatch; n++) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd);
            continue;
        }
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err != EMFILE && err != ENFILE) {
            perror("accept");
            return true;
        }
        if (*spare < 0) return false;
        close(*spare);
        fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            stats_add(&g_stats.counters.total_connections, 1);
            refuse_busy(fd);
        }
        *spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || *spare < 0) return false;
    }
    return true;  // the listener stays ready for the rest
}

// Idle connections past a time limit leave the set; the caller answers and
// closes them outside the lock.
struct Expired {
    Conn* conn;
    const char* message;
};

// Why an idle connection must close now, or nullptr.
const char* time_limit_passed(const Conn* c, int64_t now) {
    if (c->reader.started_ms != 0 && now - c->reader.started_ms >= g_cfg.frame_timeout_ms)
        return "request frame not completed in time";
    if (!c->session.authenticated &&
        now - c->opened_ms >= static_cast<int64_t>(g_cfg.login_timeout_seconds) * 1000)
        return "login not completed in time";
    return nullptr;
}

// Also gives in *woken the waiting connections whose turn has come, now
// busy, for the connection queue.
std::vector<Expired> take_expired(int64_t now, std::deque<int>* woken) {
    std::vector<Expired> out;
    KyMutexLock g(g_conn_set_lock);
    while (!g_conns.due.empty() && g_conns.due.top().at <= now) {
        const Deadline d = g_conns.due.top();
        g_conns.due.pop();
        auto it = g_conns.by_fd.find(d.fd);
        if (it == g_conns.by_fd.end() || it->second->id != d.id) continue;  // closed since
        Conn* c = it->second;
        if (c->state == kWaiting) {
            if (now >= c->wake_ms) {
                try {
                    woken->push_back(c->fd);
                    c->state = kBusy;
                    closable_remove_locked(c);
                    g_conns.waiting--;
                    continue;
                } catch (...) {}  // tried again at the next look
            }
            try {
                g_conns.due.push(Deadline{std::max(c->wake_ms, now + 1), d.fd, d.id});
            } catch (...) {}
            continue;
        }
        if (c->state != kIdle) {
            // A worker has it: look again once it is likely back in the set.
            try {
                g_conns.due.push(Deadline{now + kSweepMs, d.fd, d.id});
            } catch (...) {}
            continue;
        }
        const char* message = time_limit_passed(c, now);
        if (!message) continue;  // logged in, or the frame was completed
        unlist_locked(c);
        try {
            out.push_back({c, message});
        } catch (...) {
            close(c->fd);
            conn_destroy(c);
        }
    }
    return out;
}

// When the deadlines are next to be looked at.
int64_t next_look(int64_t now) {
    KyMutexLock g(g_conn_set_lock);
    const int64_t latest = now + (g_conns.waiting > 0 ? kWaitingLookMs : kSweepMs);
    return g_conns.due.empty() ? latest : std::min(latest, g_conns.due.top().at);
}

void close_expired(int64_t now, std::deque<int>* woken) {
    for (const Expired& e : take_expired(now, woken)) {
        char* reply = make_error_json(e.message);
        send_last_and_close(e.conn->fd, reply);
        free(reply);
        conn_destroy(e.conn);
    }
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && g_running) {}
}

}  // namespace

void conn_raise_fd_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

int conn_events_run(int listen_fd, const sigset_t* wait_mask) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        perror("epoll_create1");
        return -1;
    }
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;  // the listener; every other entry is a Conn
    if (epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &lev) != 0) {
        perror("epoll_ctl");
        close(ep);
        return -1;
    }
    g_conns.epoll_fd = ep;
    g_conns.max_conns = connection_cap();
    g_conns.max_pending_per_address = pending_share(g_conns.max_conns);
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool reported_fd_shortage = false;
    std::deque<int> ready;  // busy sockets the full connection queue could not take yet
    int64_t next_sweep = next_look(frame_clock_ms());
    epoll_event events[256];

    while (g_running) {
        int64_t now = frame_clock_ms();
        int wait = ready.empty() ? static_cast<int>(next_sweep > now ? next_sweep - now : 0) : 1;
        int n = epoll_pwait(ep, events, 256, wait, wait_mask);
        if (n < 0) {
            if (errno != EINTR) perror("epoll_wait");
            continue;
        }
        if (!g_running) break;
        // The connections that spoke are marked busy before any newcomer is
        // admitted: admitting may close a connection not logged in to make
        // room, and one whose event is in this batch must not be it.
        bool listener_ready = false;
        for (int i = 0; i < n; i++) {
            Conn* c = static_cast<Conn*>(events[i].data.ptr);
            if (!c) {
                listener_ready = true;
                continue;
            }
            {
                KyMutexLock g(g_conn_set_lock);
                c->state = kBusy;
                closable_remove_locked(c);
            }
            ready.push_back(c->fd);
        }
        if (listener_ready) {
            if (accept_pending(listen_fd, &spare)) {
                reported_fd_shortage = false;
            } else {
                // No descriptor even for a refusal: the client stays pending
                // and the listener ready, so back off instead of spinning.
                if (!reported_fd_shortage) perror("accept");
                reported_fd_shortage = true;
                if (spare < 0) spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
                sleep_ms(10);
            }
        }
        now = frame_clock_ms();
        if (now >= next_sweep) close_expired(now, &ready);
        next_sweep = next_look(now);
        while (!ready.empty() && conn_queue_try_push(ready.front()) == 0) ready.pop_front();
    }
    if (spare >= 0) close(spare);
    return 0;
}

Conn* conn_take(int fd) {
    KyMutexLock g(g_conn_set_lock);
    auto it = g_conns.by_fd.find(fd);
    return it == g_conns.by_fd.end() ? nullptr : it->second;
}

void conn_release(Conn* c) {
    {
        KyMutexLock g(g_conn_set_lock);
        if (c->session.authenticated) pending_remove_locked(c);
        if (c->parked) {
            // Not armed: what the client sends meanwhile is read once the
            // parked login has been answered.
            try {
                g_conns.due.push(Deadline{c->wake_ms, c->fd, c->id});
                c->state = kWaiting;
                g_conns.waiting++;
                closable_add_locked(c);
                return;
            } catch (...) {}  // its turn cannot be kept: closed
        } else {
            c->state = kIdle;
            // A started frame gets its deadline checked, once per frame.
            if (c->reader.started_ms != 0 && c->reader.started_ms != c->frame_due_for) {
                try {
                    g_conns.due.push(
                        Deadline{c->reader.started_ms + g_cfg.frame_timeout_ms, c->fd, c->id});
                    c->frame_due_for = c->reader.started_ms;
                } catch (...) {}
            }
            // Listed before it is armed: once armed, the main thread may
            // take it again at once.
            closable_add_locked(c);
            epoll_event ev{};
            ev.events = kArmed;
            ev.data.ptr = c;
            if (epoll_ctl(g_conns.epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) == 0) return;
            closable_remove_locked(c);
        }
        c->state = kBusy;
    }
    conn_close(c);
}

bool conn_requeue(Conn* c) {
    // Still busy: neither the main thread nor the time limits touch it until
    // the worker that takes it from the queue hands it back.
    return conn_queue_try_push(c->fd) == 0;
}

void conn_close(Conn* c) {
    {
        KyMutexLock g(g_conn_set_lock);
        unlist_locked(c);
    }
    close(c->fd);
    conn_destroy(c);
}

void conn_park(Conn* c, Job* job, int64_t wait_ms) {
    c->parked = job;
    c->wake_ms = frame_clock_ms() + wait_ms;
}

Job* conn_unpark(Conn* c) {
    Job* job = c->parked;
    c->parked = nullptr;
    return job;
}
