// Voice engine: one Discord voice call on behalf of one Mac session.
//
// The contract between the session and its call. An engine is an opaque
// record: the session creates it once Discord has named the voice server,
// hands it to a voice thread that connects and then polls it, and stops,
// joins and destroys it when the call ends. What the engine holds (the voice
// gateway connection, the UDP media transport, the DAVE group, the speakers,
// the microphone path and the Mac's audio link) is its own business; see
// voice_internal.h.
//
// Threads: an engine is used by one thread at a time, its voice thread, which
// runs vl_voice_connect and vl_voice_poll. Any thread may call vl_voice_stop
// at any time (a connect gives up at its next read, the next poll fails).
// vl_voice_disconnect and vl_voice_destroy come only after the voice thread
// has stopped using the engine (the session joins it first).
//
// Ownership: the caller owns the engine from vl_voice_create to
// vl_voice_destroy; the engine owns everything it opens and frees it at the
// teardown. Strings handed in are copied.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstdint>

struct vl_voice;

// Engine states, as `on_state` reports them.
enum {
    VOICE_STATE_IDLE = 0, // idle, stopped or torn down
    VOICE_STATE_CONNECTING = 1,
    VOICE_STATE_CONNECTED = 2,
};

// Why the last vl_voice_connect failed.
enum {
    VOICE_FAIL_NONE = 0,    // it did not fail (or has not run)
    VOICE_FAIL_NETWORK = 1, // the voice server could not be reached or broke off
    VOICE_FAIL_NO_KEYS = 2, // the call is end-to-end encrypted and its keys could not be had
};

// Hooks called on the voice thread; each may be NULL.
struct vl_voice_callbacks {
    void (*on_state)(void *user_data, int state); // VOICE_STATE_*
    // A participant's sound started (the first frame with sound after a
    // pause) or stopped (no sound for 250 ms); `user_id` is never empty.
    void (*on_speaking)(void *user_data, const char *user_id, int speaking);
    void *user_data;
};

// A new idle engine, or NULL when out of memory. The strings are copied with
// their field limits; `endpoint` loses a leading "wss://". `callbacks` may be
// NULL. No network activity.
[[nodiscard]] vl_voice *vl_voice_create(const char *guild_id, const char *channel_id,
                                        const char *user_id, const char *session_id,
                                        const char *token, const char *endpoint,
                                        const vl_voice_callbacks *callbacks);
// The audio-link accept point admits only the session's Mac: `ip` is the
// address the Mac uses for KLP. Called before vl_voice_connect.
void vl_voice_set_mac_peer(vl_voice *voice, const char *ip);
// The address the audio port listens on, for every call of the process:
// the relay's `--bind` address (an IPv4 address; NULL, "" or "0.0.0.0": every
// interface). Takes effect when the listener next opens; any thread.
void vl_voice_set_audio_bind(const char *ip);
// Blocking connect sequence, on the voice thread: VL_OK connected, VL_ERR
// failed (the engine is torn down and may connect again). Gives up at its
// next read once vl_voice_stop was called.
[[nodiscard]] vl_result vl_voice_connect(vl_voice *voice);
// VOICE_FAIL_*: why the last connect failed; NULL gives VOICE_FAIL_NONE.
int vl_voice_failure(const vl_voice *voice);
// One non-blocking cycle, on the voice thread, every few milliseconds: VL_OK,
// or VL_ERR when not connected or the call broke. A dropped gateway
// connection is resumed from here; VL_ERR once the resume failed.
[[nodiscard]] vl_result vl_voice_poll(vl_voice *voice);
// Only marks the engine stopped, closing nothing; safe from any thread.
void vl_voice_stop(vl_voice *voice);
// Tears everything down; the record stays and may connect again.
void vl_voice_disconnect(vl_voice *voice);
// vl_voice_disconnect, then frees the record. NULL is ignored.
void vl_voice_destroy(vl_voice *voice);
// 1 while connected (and not stopped), else 0; NULL gives 0.
int vl_voice_is_connected(const vl_voice *voice);
// The users the call's DAVE group recognises, the own one among them: their
// count; `out_ids` (when not NULL) gets the engine's table of pointers, valid
// until the list changes or the next call. NULL gives 0.
int vl_voice_get_user_ids(vl_voice *voice, const char ***out_ids);
