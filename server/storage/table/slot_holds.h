// Who may still reach a dropped table's slot, so that its rows are freed,
// and the slot handed to a new table, only once nobody can.
//
// A thread finds a table by name under g_tables.lock and then works with
// its slot under the slot's own lock, taken and let go of as it goes (a
// SELECT takes it more than once). DROP TABLE marks the slot dropped, so a
// look-up no longer finds it, but a thread that found it before may still
// be between two holds of its lock. So a thread announces, while it may hold
// slot pointers, how many drops it has seen (a TableSlotHold: each request
// a connection worker serves, each pass of the checkpoint thread), and a
// dropped table's rows are freed, and its slot handed out again, only when
// every thread that announces saw its drop:
//
// - rows: once no reader that found the table before its drop is still at
//   work (a TableSlotHold that reads rows); the checkpoint thread looks at
//   the dropped flag at every hold of the lock and reads nothing after it;
// - slot: once no thread at all that found it is (the checkpoint thread
//   included: it would take a new table in the slot for its own).
//
// Holds nest on a thread; the outermost counts. Threads beyond the number of
// announcement places announce together, and while any of them is at work
// nothing dropped after its start is freed.
#pragma once

#include <cstdint>

class TableSlotHold {
  public:
    // reads_rows: the thread may read a slot's rows between two holds of its
    // lock without looking at the dropped flag.
    explicit TableSlotHold(bool reads_rows = true);
    ~TableSlotHold();
    TableSlotHold(const TableSlotHold&) = delete;
    TableSlotHold& operator=(const TableSlotHold&) = delete;

  private:
    bool outer_;
};

// The drops counted so far; DROP TABLE takes the next number for its slot
// (with g_tables.lock held for writing).
uint64_t table_drops_next();

// The oldest announcement in force: the number of drops the thread that
// announced longest ago had seen, plus one (UINT64_MAX with none). A slot
// dropped with number d is past every such thread when d is below it.
// readers_only: only threads that read rows; except_self: the calling
// thread's own announcement left out (a thread that drops a table holds no
// pointer of it afterwards).
uint64_t table_holds_oldest(bool readers_only, bool except_self);
