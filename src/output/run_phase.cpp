/*
 * One process-wide State, reached through Locked, which holds its mutex throughout.
 */
#include "output/run_phase.h"

namespace run_phase {
namespace {
std::mutex g_state_mutex;
State g_state;
}  // namespace

Locked::Locked() : lock_(g_state_mutex), state_(&g_state) {}

}  // namespace run_phase
