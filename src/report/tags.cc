/*
 * Merges tags from several named sources and sends the merged set when it differs from the last
 * one delivered. Each source has a queue and a task that cleans incoming payloads and stores them
 * under the syncer's lock; a separate loop wakes on ticks, copies the stored tags under that lock
 * and makes the request after releasing it. Cleaning runs twice, per payload and on the merged
 * list, where it settles keys offered by several sources. The tasks keep the syncer alive, and the
 * loop ends when its tick queue closes.
 */
#include "report/tags.h"

#include <optional>
#include <string_view>

#include "core/gofmt.h"
#include "core/task.h"
#include "log/log.h"

namespace nv::report {

namespace {

class ApiTags : public TagsClient {
 public:
  explicit ApiTags(std::shared_ptr<api::Client> c) : c_(std::move(c)) {}
  api::ApiResult ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                            const std::vector<std::string>& removals) override {
    return c_->Hosts.ModifyTags(host, additions, removals);
  }

 private:
  std::shared_ptr<api::Client> c_;
};

bool Allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

// Length of the UTF-8 character at s[i]; 1 for a byte that does not start a valid one.
size_t CharLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  // Starts at C2 because C0 and C1 could only begin overlong forms; those bytes, like stray
  // continuation bytes, count as length 1. C3 A9 gives 2, while C3 at the end of the string gives
  // 1.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  }
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  // Overlong three- and four-byte forms, surrogates and code points above U+10FFFF.
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xE0 && c1 < 0xA0) return 1;
  if (c == 0xED && c1 >= 0xA0) return 1;
  if (c == 0xF0 && c1 < 0x90) return 1;
  if (c == 0xF4 && c1 >= 0x90) return 1;
  return n;
}

std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (Allowed(static_cast<unsigned char>(s[i]))) {
      out.push_back(s[i]);
      i++;
    } else {
      out.push_back('_');
      i += CharLength(s, i);
    }
  }
  return out;
}

class TagSyncer : public Syncer, public std::enable_shared_from_this<TagSyncer> {
 public:
  // Any mode other than "mirror" behaves as merge.
  TagSyncer(uint64_t host, std::shared_ptr<TagsClient> client, std::string mode)
      : host_(host), client_(std::move(client)), mirror_(mode == "mirror") {}

  std::shared_ptr<Chan<api::TagsPayload>> AddSource(const std::string& name) override {
    auto ch = MakeChan<api::TagsPayload>(1);
    {
      // mu_ is not recursive, so a thread must not call AddSource between its own Lock and Unlock.
      std::lock_guard lock(mu_);
      auto it = sources_.find(name);
      if (it != sources_.end()) {
        log::Fatalln("tag source", name, "already registered:", it->second);
      }
      // Registered before its task starts, so a mirror sync waits for this source from now on.
      sources_[name] = true;
    }
    auto self = shared_from_this();
    Go("tagSource", [self, name, ch] { self->ReadSource(name, *ch); });
    return ch;
  }
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }

  void Loop(const std::shared_ptr<Chan<Time>>& ticks) {
    while (ticks->Recv()) Sync();
  }

 private:
  void ReadSource(const std::string& name, Chan<api::TagsPayload>& ch) {
    while (auto payload = ch.Recv()) {
      // Only the additions are used; the payload's removals are ignored. Cleaning touches no
      // shared state and needs no lock.
      std::vector<api::Tag> cleaned = CleanupTagNameValue(payload->additions);
      std::lock_guard lock(mu_);
      tags_[name] = std::move(cleaned);
    }
    std::lock_guard lock(mu_);
    // A source that delivered anything, even an empty list, keeps its tags and its name stays
    // taken. One that closed without a payload is forgotten, so it no longer holds up a mirror
    // sync and its name can be registered again.
    if (tags_.count(name)) {
      sources_[name] = false;
    } else {
      sources_.erase(name);
    }
  }

  void Sync() {
    std::vector<api::Tag> result;
    {
      std::lock_guard lock(mu_);
      if (tags_.empty()) return;
      if (mirror_) {
        for (const auto& [name, open] : sources_) {
          if (!tags_.count(name)) return;  // wait until every source has spoken
        }
      }
      std::vector<api::Tag> all;
      for (const auto& [name, list] : tags_) all.insert(all.end(), list.begin(), list.end());
      result = CleanupTagNameValue(all);
    }
    std::set<std::pair<std::string, std::string>> now;
    for (const auto& t : result) now.emplace(t.key, t.value);
    // Until a first set is delivered, an empty one is not sent; afterwards it is a change like any
    // other and goes out.
    if (last_sent_ ? now == *last_sent_ : now.empty()) return;

    std::vector<std::string> removals;
    if (mirror_) removals.push_back("*");
    api::ApiResult r = client_->ModifyTags(host_, result, removals);
    if (!r.error.ok()) {
      log::Warnln("can't update tags:", r.error);
    } else if (!r.response || r.response->status_code != 200) {
      log::Warnln("can't update tags: HTTP", r.response ? r.response->status_code : 0);
    } else {
      log::Println("updated tags to", TagListText(result));
      // Only a delivered set counts as sent: a failed one is tried again at the next tick.
      last_sent_ = std::move(now);
    }
  }

  const uint64_t host_;
  const std::shared_ptr<TagsClient> client_;
  const bool mirror_;
  std::mutex mu_;
  std::map<std::string, bool> sources_;                // name -> open
  std::map<std::string, std::vector<api::Tag>> tags_;  // name -> latest cleaned additions
  std::optional<std::set<std::pair<std::string, std::string>>> last_sent_;  // loop only
};

}  // namespace

std::shared_ptr<TagsClient> ApiTagsClient(std::shared_ptr<api::Client> client) {
  return std::make_shared<ApiTags>(std::move(client));
}

std::vector<api::Tag> CleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> best;
  for (const auto& t : tags) {
    std::string key = Clean(t.key);
    if (key.empty()) continue;
    std::string value = Clean(t.value);
    // Keys are compared after cleaning, so "a b"=1 and "a_b"=2 merge into a_b=2. Values compare as
    // text, not as numbers: "9" beats "10".
    auto it = best.find(key);
    if (it == best.end()) {
      best.emplace(std::move(key), std::move(value));
    } else if (value >= it->second) {
      it->second = std::move(value);
    }
  }
  std::vector<api::Tag> out;
  out.reserve(best.size());
  for (auto& [k, v] : best) out.push_back(api::Tag{k, v});
  return out;
}

std::string TagListText(const std::vector<api::Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); i++) {
    if (i) out += " ";
    // An empty value still leaves the space, as in "{eu }".
    out += "{" + tags[i].key + " " + tags[i].value + "}";
  }
  return out + "]";
}

std::shared_ptr<Syncer> NewSyncer(uint64_t host, std::shared_ptr<ticker::Subscriber> subscription,
                                  std::shared_ptr<TagsClient> client, const std::string& mode) {
  subscription->SetPeriod(60, 0);
  // Must be owned by a shared_ptr, because AddSource calls shared_from_this.
  auto syncer = std::make_shared<TagSyncer>(host, std::move(client), mode);
  auto ticks = subscription->C();
  // The subscription ends with the loop, so that a stopped ticker can finish.
  Go("TagSyncer", [syncer, ticks, subscription] {
    syncer->Loop(ticks);
    subscription->Unsubscribe();
  });
  return syncer;
}

}  // namespace nv::report
