// The streaming form of an exchange (relays): request body pushed in pieces,
// answer head first, then body chunks, with back-pressure both ways.
#pragma once
#include <memory>

#include "net/curl_engine.hpp"
#include "net/http_client.hpp"

namespace tw::net::curl {

// t has been started (or is about to be) on e.
std::unique_ptr<Stream> NewStream(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> t);

}  // namespace tw::net::curl
