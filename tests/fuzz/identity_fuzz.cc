// Reads arbitrary bytes as a process's cgroup, status and limits files,
// and as a namespace link text and a cgroup path.
#include <string>

#include "fuzz/fuzz_input.h"
#include "proc/proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  const char* path = fuzz_input::path_of(data, size);
  vexa::proc_extra* x = vexa::new_proc_extra();
  vexa::read_cgroup_file(path, x);
  vexa::read_status_file(path, x);
  vexa::read_limits_file(path, x);
  const vexa::container_info& c = x->container;
  // A container is a runtime's, with an ID or a name; a pod's fields only
  // with Kubernetes.
  if (c.runtime && !c.id && !c.name && !c.pod_uid) abort();
  if (!c.runtime && (c.id || c.name || c.pod_uid || c.qos_class)) abort();
  if (x->nspid < 0) abort();
  vexa::free_proc_extra(x);
  std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t inode = 0;
  vexa::parse_ns_link(text.c_str(), &inode);
  vexa::container_info from_path;
  if (vexa::container_of_cgroup_path(text.c_str(), &from_path))
    for (char* t :
         {from_path.runtime, from_path.id, from_path.name, from_path.pod_uid, from_path.qos_class})
      free(t);
  free(vexa::unit_of_cgroup_path(text.c_str()));
  return 0;
}
