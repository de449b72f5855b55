// Block kernels: kernels whose threads cooperate through scratch memory shared by a block, with barriers between
// the phases of the work (reductions over a block's threads). A block kernel is a functor
//
//   struct K {
//     static constexpr int kThreads = 256;        // threads per block
//     struct Shared { float slots[kThreads]; };   // the block's shared scratch, sizes fixed at compile time
//     template <class Team> TZ_HD void operator()(const Team& team) const;
//   };
//
// launched by device::launchTeams(blocks, kernel). The body receives a team handle:
//   team.block()            the index of the block;
//   team.shared()           the block's Shared record;
//   team.forEachThread(f)   one phase: f(t) for every thread t of the block;
//   team.barrier()          the end of a phase: what a phase wrote is seen by every thread of the next;
//   PerThread<Team, T> v    a value of each thread that lasts across phases, v[t] inside forEachThread.
// On CUDA a block is a thread block: forEachThread runs f(threadIdx.x), barrier is __syncthreads, Shared lies in
// __shared__ memory and a PerThread value in a register. On the host backend a block runs its phases one after
// the other as loops over t (a barrier is the end of a loop) and blocks spread over the cores.
//
// A phase must not read what another thread of the same phase writes (on a GPU that is a race); the host runs
// the threads of a phase in reverse under the reversed launch order of the tests, so that such a read shows.
// Every thread takes the same branch out of the body, decided on shared values after a barrier.
#pragma once

#include "gpu/device/Device.h"

namespace device {

template <class Team, class T>
using PerThread = typename Team::template Local<T>;

// Reduces slots[0 .. kThreads-1] into slots[0] by a pairwise tree: for s = kThreads/2, ..., 2, 1, every thread
// t < s sets slots[t] = op(slots[t], slots[t + s]), with a barrier after each step. The order of the operations
// is fixed, so the result is the same bits on every backend. Call it after a barrier.
template <class Team, class T, class Op>
TZ_HD void treeReduce(const Team& team, T* slots, const Op& op) {
  static_assert(Team::kThreads > 0 && (Team::kThreads & (Team::kThreads - 1)) == 0, "the tree needs 2^k threads");
  for (int s = Team::kThreads / 2; s > 0; s >>= 1) {
    team.forEachThread([&](int t) {
      if (t < s) slots[t] = op(slots[t], slots[t + s]);
    });
    team.barrier();
  }
}

}  // namespace device
