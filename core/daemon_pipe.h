// The service daemon's request pipe /customer/fifodeamon. Messages are plain texts without a
// terminator ("ss http start!", "ss udhcpc start 001122aabbcc!"), each written whole in one
// write; the daemon splits them at "!".
//
// The pipe is opened without blocking: while the daemon is absent (no reader, or no pipe yet)
// a send fails at once and the next send tries to open it again, so no caller ever waits for
// the daemon. A reader that goes away closes the descriptor (the write gets EPIPE, not a
// signal) and the next send reopens.
#pragma once

#include <string_view>

// Writes one message. False when the daemon is not there, the pipe is full, or the message is
// longer than one atomic pipe write (PIPE_BUF); nothing of a refused message is written.
bool MAIN_DaemonPipe_Send(std::string_view message);

// Closes the descriptor (tests, and a board root change).
void MAIN_DaemonPipe_Close();
