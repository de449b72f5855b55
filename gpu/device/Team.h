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
//   team.barrier()          what the threads wrote before it is seen by every thread after it;
//   PerThread<Team, T> v    a value of each thread that lasts across phases, v[t] inside forEachThread.
// On CUDA a block is a thread block: forEachThread runs f(threadIdx.x), barrier is __syncthreads, Shared lies in
// __shared__ memory and a PerThread value in a register. On the host backend the phases between two barriers
// run thread after thread, as each GPU thread runs on by itself up to the barrier, and blocks spread over the
// cores.
//
// A thread sees what another thread writes only after a barrier (anything else is a race on a GPU); the host runs
// the threads from the last to the first under the reversed launch order of the tests, so that such a read
// shows. A phase's lambda may refer to the body's locals (the host runs it at the next barrier), so the body ends
// with a barrier after its last phase, and so does every inner scope whose locals a phase refers to. Every thread takes
// the same branch out of the body, decided on shared values after a barrier.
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
