// The write-ahead log, in its parts:
//   wal_format  the record format, its checksum and encoding, the file each
//               record logs to, and the byte helpers shared with segment
//               files and replay;
//   wal_reader  the walk of a log file and how what ends it is told apart
//               (space never written, a torn or refused tail, records
//               lost to zeros, damage);
//   wal_writer  the writer slots, the space laid down ahead, the writes, the
//               cut-back of refused records, the cut of a prefix a checkpoint
//               covers, and the sequence numbers; the protocol of a write is
//               written at the top of wal_writer.cpp;
//   wal_sync    the sync stage, its tickets and the syncer thread;
//   wal_direct  writes made on the caller's thread outside the stage, and
//               the clean close at the stop.
#pragma once

#include "storage/files/wal_direct.h"
#include "storage/files/wal_format.h"
#include "storage/files/wal_reader.h"
#include "storage/files/wal_sync.h"
#include "storage/files/wal_writer.h"
