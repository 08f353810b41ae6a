/* The TLS wrapper: plain functions over Mbed TLS for the server context made at start-up,
 * server-side connections handshaken on accepted sockets, and verified outbound client
 * connections. Every function works on an already-connected socket descriptor that stays
 * owned by the caller: nothing here opens or closes a socket.
 *
 * Constructors return NULL on failure and leave a NUL-terminated message (truncated to fit)
 * in the caller's `err` buffer of `errlen` bytes: the failing step ("parse ssl-cert",
 * "parse ssl-key", "handshake", "client handshake", ...), ": ", and the library's words for
 * the error. Reads and writes return plain integers. */
#ifndef ORV_NATIVE_TLS_WRAPPER_H
#define ORV_NATIVE_TLS_WRAPPER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orv_tls_server orv_tls_server;
typedef struct orv_tls_conn orv_tls_conn;
typedef struct orv_tls_client orv_tls_client;

/* The server context from a PEM or DER certificate chain and an unencrypted private key,
 * which must be the key of the chain's first certificate ("key pair"). Shared read-only by
 * every connection thread; kept for the life of the process. Server and client connections
 * alike speak TLS 1.2 or later with forward-secret AEAD cipher suites only. */
orv_tls_server* orv_tls_server_new(const char* cert_path, const char* key_path, char* err, size_t errlen);
void orv_tls_server_free(orv_tls_server* server);

/* The server side handshake on an accepted socket. The socket's receive and send time-outs
 * are failures, not pauses: a client that stays silent, or sends its handshake slower than
 * the receive time-out allows for the whole handshake, is refused ("handshake"). */
orv_tls_conn* orv_tls_accept(orv_tls_server* server, int fd, char* err, size_t errlen);

/* Decrypted bytes read (1 to len); 0 after the peer's close-notify or when the connection
 * ended; -1 on any other error (an expired receive time-out included). */
int orv_tls_read(orv_tls_conn* conn, void* buf, int len);
/* len once every byte is written; -1 at the first error. */
int orv_tls_write(orv_tls_conn* conn, const void* buf, int len);
/* Bounds the reads of a server connection as a whole: once `ns` nanoseconds have passed
 * from this call, a read that has to wait for the peer fails (-1) even while the peer keeps
 * sending, a byte at a time. Bytes already received are still delivered. 0 lifts the bound. */
void orv_tls_set_read_deadline(orv_tls_conn* conn, long long ns);
/* Sends close-notify (its result ignored) and frees the connection. */
void orv_tls_close(orv_tls_conn* conn);

/* An outbound connection that verifies the peer's chain against the system's CA bundle and
 * its name against `hostname` (also sent as SNI). Fails closed: without a bundle that yields
 * at least one certificate, or without a host name, no connection is made. A client handle
 * may be passed wherever an orv_tls_conn is read from or written to. */
orv_tls_client* orv_tls_client_new(int fd, const char* hostname, char* err, size_t errlen);
void orv_tls_client_close(orv_tls_client* client);

/* Test seam: the CA bundle files the client tries, a NULL-terminated list that must stay
 * alive while in use; NULL restores the system's files. Not for production callers. */
void orv_tls_test_set_ca_files(const char* const* paths);

#ifdef __cplusplus
}
#endif

#endif
