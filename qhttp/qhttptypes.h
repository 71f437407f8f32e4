#pragma once

// Types shared by the HTTP server layer's public classes.

namespace qhttp {

// Request methods, numbered as libhttp-parser numbers them.
enum class HttpMethod {
    Delete = 0,
    Get = 1,
    Head = 2,
    Post = 3,
    Put = 4,
    Connect = 5,
    Options = 6,
    Trace = 7,
    Copy = 8,
    Lock = 9,
    Mkcol = 10,
    Move = 11,
    Propfind = 12,
    Proppatch = 13,
    Search = 14,
    Unlock = 15,
    Bind = 16,
    Rebind = 17,
    Unbind = 18,
    Acl = 19,
    Report = 20,
    Mkactivity = 21,
    Checkout = 22,
    Merge = 23,
    MSearch = 24,
    Notify = 25,
    Subscribe = 26,
    Unsubscribe = 27,
    Patch = 28,
    Purge = 29,
    Mkcalendar = 30,
    Link = 31,
    Unlink = 32,
    Source = 33,
};

// The statuses a handler answers with.
enum class StatusCode {
    Ok = 200,
    BadRequest = 400,
};

// Whole request bodies are held in memory; a longer one is refused with 400
// and the connection is closed.
constexpr long long MaxBodySize = 1024 * 1024;

// Request line plus header fields, as libhttp-parser counts them
// (its HTTP_MAX_HEADER_SIZE); a longer head is refused with 400.
constexpr unsigned MaxHeaderSize = 80 * 1024;

// A connection without a request in its handler's hands and without traffic
// for this long is closed.
constexpr int DefaultIdleTimeoutMs = 30000;

// A request head must arrive whole within this from its first byte, or it is
// answered with 408 and the connection closed. A client writes its head at
// once; this leaves room for three lost segments sent again (after 1, 2 and
// 4 s), and bounds how long a slow client holds a connection slot.
constexpr int DefaultHeadTimeoutMs = 10000;

// A request body must arrive whole within this from the end of its head (or
// from the "100 Continue" that asks for it), or it is answered with 408 and
// the connection closed: the largest body taken, MaxBodySize, in this time is
// about 140 kbit/s, slower than any link a module is driven over.
constexpr int DefaultBodyTimeoutMs = 60000;

// An answer of which the client takes nothing for this long is dropped with
// its connection.
constexpr int DefaultSendTimeoutMs = 30000;

// How long a request may take to arrive, or an answer to be read, before the
// connection counts as slow and gives its slot to a new client that needs it.
// An honest client on the same network sends its head in one packet, and
// reads its answer as it comes, in milliseconds; this leaves room for a
// segment sent again.
constexpr int DefaultSlowGraceMs = 500;

} // namespace qhttp
