#pragma once
// Host numerics.
namespace NMath {
constexpr float Pi = 3.14159274f;
}
