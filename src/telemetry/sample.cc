/*
 * Stores a sample's points by name and flattens them into observations for the wire.
 */
#include "telemetry/sample.h"

namespace nv::telemetry {

void Sample::Add(std::string_view name, double value, uint8_t type) {
  // The map's transparent comparison takes the view as it is, so only a new name costs a string.
  auto it = points.find(name);
  if (it == points.end()) {
    it = points.emplace(std::string(name), Specimen{std::string(name), 0, type}).first;
  }
  it->second.value = value;
  it->second.type = type;
}

void AppendObservations(const Sample& sample, std::vector<Observation>& out) {
  out.reserve(out.size() + sample.points.size());
  for (const auto& [name, specimen] : sample.points) {
    out.push_back(Observation{sample.host, name, specimen.value, specimen.type, sample.timestamp});
  }
}

}  // namespace nv::telemetry
