#pragma once
// A visitor made of lambdas, one per alternative: std::visit(Overload{...}, v).

namespace nodeharbor {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace nodeharbor
