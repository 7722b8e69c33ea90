#pragma once
// The first thing a program of ours does: standard streams that are closed
// are opened on /dev/null, so that nothing the program opens later becomes
// descriptor 0, 1 or 2 by accident (and a log line or a reply never lands in
// a database file).

namespace vellix {

// Opens /dev/null on each of descriptors 0 to 2 that is closed (read-only
// for 0, write-only for 1 and 2); open ones are left alone. Call it at the
// start of main, before any thread starts or any file is opened.
void reopen_closed_std_streams();

}  // namespace vellix
