#ifndef REPLAY_SESSION_REPLAY_LINKED_RUNTIME_H_
#define REPLAY_SESSION_REPLAY_LINKED_RUNTIME_H_

// The runtime linked into the replaying process instead of libveltro_c loaded at run time: the
// same C functions, called directly, and the application's Java side started without loading a
// library (the runtime's natives registered by hand).
//
//   replay::SessionReplayOptions options;
//   const replay::CApi api = replay::LinkedCApi();
//   options.api = &api;
//   options.start_application = replay::StartLinkedApplication;
//   replay::UseDeterministicSessions(&options);   // with options.fast
//
// Linked, the process can build the session's engine itself and see when it is done: a
// deterministic replay takes the tracking RANSAC's and the identifiers' seeds from the flags'
// fixed values instead of the clock, builds the engine as run synchronously (nothing skipped for
// lateness, the mapping on the scheduler's worker) on one worker (one order of callbacks), and
// hands each input over only once the session has processed the previous one to the end.
// Without it the engine is the phone's (KxSession_createImplementation's).

#include <jni.h>

#include "replay/session_replay/c_api.h"
#include "replay/session_replay/session_replay.h"
#include "util/task/status.h"

namespace replay {

CApi LinkedCApi();

// The runtime's Java natives and the platform's class loader stand-in, once per process.
util::Status StartLinkedApplication(JNIEnv* env, jobject context, jobject* class_loader);

// Sessions created by LinkedCApi() from now on have their odometry watched (one more subscriber
// to its statuses; the engine is the phone's, or the deterministic one), and `options` reads its
// resets (SessionReplayOptions::odometry_resets).
void WatchOdometryResets(SessionReplayOptions* options);

// Sessions created by LinkedCApi() from now on are deterministic, and `options` waits for them
// (SessionReplayOptions::wait_until_consumed). The seeds' flags stay fixed for the process.
void UseDeterministicSessions(SessionReplayOptions* options);

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_LINKED_RUNTIME_H_
