#include "sim/etags.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <random>

#include "dm/arm/res/case_insensitive.hpp"
#include "sim/cloud.hpp"

namespace dm::sim {

namespace {

constexpr const char* CHILD_LISTS[] = {"subnets", "virtualNetworkPeerings"};

std::string idOf(const Document& body) {
  const Document& id = get(body, "id");
  return id.is_string() ? toLower(id.get<std::string>()) : std::string();
}

// Replaces the etag in place, or puts it after "id" where Azure shows it.
void setEtag(Document& body, const std::string& etag) {
  if (!body.is_object()) return;
  if (body.contains("etag")) {
    body["etag"] = etag;
    return;
  }
  Document out = Document::object();
  for (const auto& [key, value] : body.items()) {
    out[key] = value;
    if (key == "id") out["etag"] = etag;
  }
  if (!out.contains("etag")) out["etag"] = etag;
  body = std::move(out);
}

// Only a VNet's subnets and peerings are children with etags of their own; a route table's "subnets" are
// references to them.
bool hasChildren(const Document& resource) {
  const Document& id = get(resource, "id");
  const auto ref = id.is_string() ? ResourceRef::parse(id.get<std::string>()) : std::nullopt;
  return ref && !ref->isChild() &&
         toLower(ref->provider + "/" + ref->type) == "microsoft.network/virtualnetworks";
}

// The resource's list of subnets or peerings, or nullptr: never adds one.
Document* childList(Document& resource, const char* key) {
  if (!hasChildren(resource)) return nullptr;
  Document& props = resource["properties"];
  if (!props.is_object() || !props.contains(key) || !props[key].is_array()) return nullptr;
  return &props[key];
}

const Document& childList(const Document& resource, const char* key) {
  static const Document none;
  return hasChildren(resource) ? get(get(resource, "properties"), key) : none;
}

std::map<std::string, const Document*> byId(const Document& list) {
  std::map<std::string, const Document*> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) out[idOf(item)] = &item;
  return out;
}

}  // namespace

std::string newEtag() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  const unsigned long long high = engine();
  const unsigned long long low = engine();
  char text[48];
  std::snprintf(text, sizeof text, "W/\"%08llx-%04llx-4%03llx-%04llx-%012llx\"", high >> 32,
                (high >> 16) & 0xffff, high & 0xfff, ((low >> 48) & 0x3fff) | 0x8000,
                low & 0xffffffffffffULL);
  return text;
}

void addMissingEtags(Document& resource) {
  if (!resource.is_object()) return;
  if (!get(resource, "etag").is_string()) setEtag(resource, newEtag());
  if (!get(resource, "properties").is_object()) return;
  for (const char* key : CHILD_LISTS) {
    Document* list = childList(resource, key);
    if (!list) continue;
    for (auto& child : *list) {
      if (!get(child, "etag").is_string()) setEtag(child, newEtag());
    }
  }
}

void refreshEtags(const std::vector<Document>& before, std::vector<Document>& after,
                  const std::string& writtenId) {
  // Etags are carried over unchanged by every write, so a body equal to its old self is an unchanged one.
  const auto written = ResourceRef::parse(writtenId);
  const std::string writtenTop = written ? toLower(written->topId()) : toLower(writtenId);
  const std::string writtenChild = toLower(writtenId);
  std::map<std::string, const Document*> old;
  for (const auto& resource : before) old[idOf(resource)] = &resource;

  for (auto& resource : after) {
    const std::string id = idOf(resource);
    const auto found = old.find(id);
    const Document* previous = found == old.end() ? nullptr : found->second;
    if (!previous || *previous != resource || id == writtenTop) setEtag(resource, newEtag());
    if (!get(resource, "properties").is_object()) continue;
    for (const char* key : CHILD_LISTS) {
      Document* list = childList(resource, key);
      if (!list) continue;
      const auto oldChildren =
          previous ? byId(childList(*previous, key)) : std::map<std::string, const Document*>{};
      for (auto& child : *list) {
        const std::string childId = idOf(child);
        const auto match = oldChildren.find(childId);
        if (match == oldChildren.end() || *match->second != child || childId == writtenChild)
          setEtag(child, newEtag());
      }
    }
  }
}

void checkIfMatch(const Document* existing, const std::optional<std::string>& ifMatch,
                  const std::string& id) {
  if (!ifMatch) return;
  const Document& etag = existing ? get(*existing, "etag") : Document();
  if (existing && (*ifMatch == "*" || (etag.is_string() && etag.get<std::string>() == *ifMatch))) return;
  if (!existing) {
    throw SimError(412, "PreconditionFailed",
                   "Precondition failed. If-Match was given for resource " + id + ", which does not exist.");
  }
  const std::string current = etag.is_string() ? etag.get<std::string>() : std::string();
  throw SimError(412, "PreconditionFailed", "Precondition failed.",
                 Document::array({Document{
                     {"code", "PreconditionFailedEtagMismatch"},
                     {"message", "Etag provided in if-match header " + *ifMatch + " does not match etag " +
                                     current + " of resource " + id + " in NRP data store."}}}));
}

}  // namespace dm::sim
