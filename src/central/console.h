#pragma once
// Delivery of queued activity events to the central console: the oldest
// first, in batches, each removed from the queue only once the console took it.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/http.h"
#include "util/result.h"

namespace nimbrel {

struct QueuedEvent {
    std::string id;
    std::string datos;  // the event's JSON text as queued
};

// Where the upload finds the token and the queue (the local store).
class EventQueue {
public:
    virtual ~EventQueue() = default;
    virtual std::optional<std::string> console_token() = 0;
    virtual std::vector<QueuedEvent> oldest(std::size_t limit) = 0;
    virtual Status remove(const std::vector<std::string>& ids) = 0;
};

inline constexpr std::size_t kBatchSize = 200;
inline constexpr int kBatchesPerUpload = 20;

// "[" + the datos joined by "," + "]".
std::string batch_body(const std::vector<QueuedEvent>& batch);

// "401 Unauthorized"; "599 <unknown status code>" without a standard phrase.
std::string status_with_reason(long code);

// One upload: nothing without a token; at most 20 batches of 200 to
// "{console_base}/api/v1/eventos"; a 2xx removes exactly its batch; any other
// status prints "Consola central: actividad rechazada ({})" on stderr and
// stops; a transport failure stops silently. Blocks for the HTTP exchanges.
void upload_queue(EventQueue& queue, const HttpClient& http, const std::string& console_base);

}  // namespace nimbrel
