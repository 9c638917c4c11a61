// The EngineClient that speaks the Docker Engine HTTP API through libcurl.
//
// Thread safety: as engine_client.h says, every operation may be called
// from several threads at once. Requests side by side each go over a
// connection of their own, taken from a pool that keeps the connections
// open for the requests that follow. The API version is negotiated once,
// by the first call that needs it (the others wait for its answer), and
// again by an explicit Ping; a failed negotiation is tried again by the
// next call. The attach stream StartContainer opens is kept by container,
// so starts and logs of several containers may interleave.
#ifndef QUILLBECK_ENGINE_CURL_ENGINE_H_
#define QUILLBECK_ENGINE_CURL_ENGINE_H_

#include <memory>
#include <string>

#include "engine/endpoint.h"
#include "engine/engine_client.h"
#include "util/status.h"

namespace qbk {

// Creates a client for `endpoint`. Nothing is sent yet. Fails when libcurl
// cannot be initialised.
Status NewCurlEngineClient(const EngineEndpoint& endpoint, std::unique_ptr<EngineClient>* out);

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_CURL_ENGINE_H_
