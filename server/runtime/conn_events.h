// The event set of open client connections (Conn): a connection holds no
// worker between requests. It waits in one epoll set that the main thread
// watches together with the listener; when bytes arrive the main thread
// hands the socket to the connection queue, a connection worker reads what is
// there, answers a complete request and gives the connection back to the set.
//
// States of a Conn, guarded by g_conn_set_lock (a leaf lock: only the epoll
// calls and a look at a socket's unread bytes run under it):
//   idle  in the set, armed once (EPOLLONESHOT); only the main thread acts on
//         it: it marks it busy when its event fires, or closes it when a
//         time limit passed
//   busy  queued for or held by one connection worker, which alone touches
//         its Session and frame reader until it hands it back (idle) or
//         closes it
//   waiting  a login whose turn has not come (runtime/login_throttle.h):
//         the worker parked the Job in the Conn and handed it back; it is
//         not armed, and the main thread queues it again (busy) when it is
//         to ask again, and a worker goes on with the parked Job (it runs,
//         or waits again) before reading anything more
// Time limits, checked by the main thread a few times a second on the idle
// connections whose deadline has come (a queue of deadlines, so idle
// connections with nothing due cost nothing): a connection that has not logged in within
// g_cfg.login_timeout_seconds of its accept gets "login not completed in
// time" and is closed; a started frame not complete within
// g_cfg.frame_timeout_ms gets "request frame not completed in time".
//
// Connections that have not logged in are kept apart, oldest first, in all
// and per client address. One address may hold at most
// g_cfg.pending_login_share_percent of the cap of open connections (the
// cap keeps descriptors back for the data files) in them; a new connection
// beyond that share, or one that finds the cap reached, makes room by
// closing the oldest connection not logged in (of its address, or of all),
// which gets "server busy: too many connections not logged in". The search
// runs over every connection not logged in that no worker holds (those a
// worker holds are kept off the list meanwhile, so however many of the
// oldest are being served, the rest are found): one that already sent part
// of a request or waits for its login's turn is passed over for a younger
// silent one among the oldest few of them. One a worker holds is never
// closed (when workers hold all of an address's, a newcomer beyond its
// share is taken while the cap allows); a logged-in connection is never
// closed to make room. When nothing can go (every connection logged in or
// held), or no descriptor is left at all, the new client gets "server
// busy: too many connections" at once and is closed.
#pragma once

#include <csignal>
#include <cstdint>

#include "base/frame_io.h"
#include "base/locks.h"
#include "query/session.h"

struct Job;

// The event set's lock: each Conn's state and the set's own lists
// (conn_events.cpp). Never destroyed, like the set.
extern KyMutex& g_conn_set_lock;

struct Conn {
    int fd;
    uint64_t id;                            // unique per connection, never reused
    int state GUARDED_BY(g_conn_set_lock);  // ConnState
    // The reader.started_ms whose deadline is queued.
    int64_t frame_due_for GUARDED_BY(g_conn_set_lock);
    // Counted among the connections not logged in.
    bool pending GUARDED_BY(g_conn_set_lock);
    // Listed among those of them that may be closed for a newcomer: pending,
    // and held by no worker (idle or waiting).
    bool closable GUARDED_BY(g_conn_set_lock);
    int64_t opened_ms;   // frame_clock_ms() at accept
    FrameReader reader;  // the request frame read so far (busy: its worker's)
    Session session;     // busy: its worker's; idle: nobody writes it
    Job* parked;         // a login waiting for its turn (set by a worker, see conn_park)
    int64_t wake_ms;     // frame_clock_ms() at which it asks again
};

// Raises the soft limit of open descriptors to the hard limit, so that the
// number of connections is not bounded by a low default. Call at start-up.
void conn_raise_fd_limit();

// Runs the event set on the listener until g_running drops; epoll waits with
// wait_mask as the signal mask. -1 at once when the set cannot be made
// (after perror).
int conn_events_run(int listen_fd, const sigset_t* wait_mask);

// The busy Conn of a socket taken from the connection queue, or nullptr.
Conn* conn_take(int fd);
// Gives a busy Conn back to the event set (it is closed when that fails).
void conn_release(Conn* c);
// Puts a busy Conn at the back of the connection queue, still busy, for a
// worker to go on with it: for one holding request bytes already read from
// its socket (the event set would not see them). false when the queue is
// full (the caller keeps it).
bool conn_requeue(Conn* c);
// Closes a busy Conn: its cursors are released and its memory freed.
void conn_close(Conn* c);
// A worker parks a login Job in its busy Conn until wait_ms from now; the
// conn_release that follows makes the Conn waiting instead of idle.
void conn_park(Conn* c, Job* job, int64_t wait_ms);
// The Job a busy Conn holds parked (cleared), or nullptr.
Job* conn_unpark(Conn* c);
