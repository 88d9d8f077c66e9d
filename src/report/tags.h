// Host tags: the syncer merges the tags offered by named sources, cleans them, and once a
// minute sends the resulting set to the backend API when it changed, either adding to the
// host's tags ("merge") or replacing them ("mirror"). Thread-safe: the syncer's lock guards
// its sources and their tags; Lock/Unlock expose it for callers that need several steps to be
// atomic.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "core/chan.h"
#include "ticker/ticker.h"

namespace nv::report {

// Where tags go (the API's hosts service).
class TagsClient {
 public:
  virtual ~TagsClient() = default;
  virtual api::ApiResult ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                                    const std::vector<std::string>& removals) = 0;
};

// A TagsClient on the backend API client.
std::shared_ptr<TagsClient> ApiTagsClient(std::shared_ptr<api::Client> client);

// Cleans tags: every character of keys and values outside ASCII letters, digits and
// ".,:_#-" becomes one "_" (one per character, however many bytes it has); tags with an
// empty key are dropped; of several tags with the same key the greatest value wins. One tag
// per key, sorted by key.
std::vector<api::Tag> CleanupTagNameValue(const std::vector<api::Tag>& tags);

// A tag list as the log shows it: "[{key value} ...]".
std::string TagListText(const std::vector<api::Tag>& tags);

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a tag source and returns its queue (capacity 1). Every payload received
  // replaces the source's tags with its cleaned additions. A name already registered (open,
  // or closed with tags) is fatal: the process exits with status 1.
  virtual std::shared_ptr<Chan<api::TagsPayload>> AddSource(const std::string& name) = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// Sets the subscription to one tick every 60 ticks (the first after 60), creates the syncer
// in mode "merge" or "mirror" and starts its loop, which ends when the subscription's queue
// closes.
std::shared_ptr<Syncer> NewSyncer(uint64_t host, std::shared_ptr<ticker::Subscriber> subscription,
                                  std::shared_ptr<TagsClient> client, const std::string& mode);

}  // namespace nv::report
