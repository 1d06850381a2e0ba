#include "output/run_end.h"

namespace run_end {
namespace {
std::mutex g_state_mutex;
State g_state;
}  // namespace

Locked::Locked() : lock_(g_state_mutex), state_(&g_state) {}

}  // namespace run_end
