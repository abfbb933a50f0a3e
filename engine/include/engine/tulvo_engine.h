/*
 * The tunnel engine's C interface.
 *
 * An engine carries WireGuard traffic between a TUN device and one UDP socket on its own runtime (two worker
 * threads named "tulvo-engine"). Every function may be called from any thread except the engine's own runtime
 * threads (for example from inside the log callback): such a call is refused and fails with
 * "internal error (panic) in the engine".
 *
 * Every string the engine hands out (error texts, statistics) is a new NUL-terminated UTF-8 copy owned by the
 * caller, who frees it with tulvo_string_free. tulvo_version's text is static and must not be freed.
 */
#ifndef TULVO_ENGINE_H
#define TULVO_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An engine. Its value is a registry key, never dereferenced; NULL names no engine. */
typedef struct tulvo_engine* tulvo_handle;

/*
 * Receives one log line: level 0 (error), 1 (warning), 2 (info), 3 (debug) or 4 (trace). The line is lent for
 * the call only. May be called from several threads at once; must return quickly and must not call the
 * waiting tulvo_ functions.
 */
typedef void (*tulvo_log_callback)(void* context, int32_t level, const char* line);

/*
 * Starts an engine from its JSON configuration on the TUN descriptor tun_fd (the caller keeps its descriptor;
 * the engine works on its own duplicate). Returns the engine's handle, or NULL on failure with the reason in
 * *error_out (when error_out is not NULL).
 */
tulvo_handle tulvo_start(const char* config_json, int32_t tun_fd, char** error_out);

/* Stops the engine and forgets its handle. Blocks until it has stopped (bounded). Unknown handles do nothing.
 */
void tulvo_stop(tulvo_handle handle);

/*
 * Applies a new JSON configuration to a running engine. Returns 0 when it is in force; 1 when it is in force
 * but something is still being retried, or the wait ran out while the change goes on (the text says which);
 * -1 on failure. Any text goes to *error_out (when error_out is not NULL); otherwise *error_out is NULL.
 */
int32_t tulvo_reconfigure(tulvo_handle handle, const char* config_json, char** error_out);

/* Reopens the UDP socket on the current interface and port. 0 on success, -1 otherwise. */
int32_t tulvo_rebind(tulvo_handle handle);

/* Closes the UDP socket for system sleep. 0 on success, -1 otherwise. */
int32_t tulvo_suspend(tulvo_handle handle);

/* Brings the UDP socket back after tulvo_suspend. 0 on success, -1 otherwise. */
int32_t tulvo_resume(tulvo_handle handle);

/* The engine's statistics as compact JSON, or NULL. Free with tulvo_string_free. */
char* tulvo_stats_json(tulvo_handle handle);

/*
 * Registers the log callback for levels up to max_level (clamped to 4; a negative level or a NULL callback
 * silences the engine). The last call wins.
 */
void tulvo_set_logger(tulvo_log_callback callback, void* context, int32_t max_level);

/* Frees a string handed out by this library. NULL is ignored. */
void tulvo_string_free(char* text);

/* Static version text. */
const char* tulvo_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TULVO_ENGINE_H */
