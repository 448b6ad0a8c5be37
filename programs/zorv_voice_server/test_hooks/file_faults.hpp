#pragma once
// The test build's watch on the calls that change files of the data
// directory (core/file_ops.hpp): each one below the data directory is
// counted, may be failed, and may be written to a trace, in the order made
// (those that would fail by themselves and change nothing are left out: a
// directory made where a name exists, a removal of a missing name, or of a
// directory as a file).
//
//   ZORV_TEST_FILE_FAULT  a file holding "<n> <EIO|ENOSPC|errno number>" and
//                         anything after: the n-th such call counted since
//                         its text last changed (it is read before every
//                         call; replace it by rename with a new text to
//                         rearm) fails with that error; "0" fails none
//   ZORV_TEST_FILE_TRACE  a file each call is appended to as one line,
//                         "<write|sync|syncfs|rename|unlink|mkdir> <path>[ <new
//                         path>]",
//                         paths relative to the data directory, with
//                         " failed" after a call that was failed

namespace zorv_voice_server::test_hooks {

// Reads the variables and sets the hook when either is set.
void watch_file_calls();

}  // namespace zorv_voice_server::test_hooks
