// The EngineClient that speaks the Docker Engine HTTP API through libcurl.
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
