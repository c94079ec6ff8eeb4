// Times RandomProjection::transform on the calling thread, without Python: the median of a few runs
// of a [rows, input_dim] float64 matrix through an input_dim -> output_dim projection.
//
//   cmake -S . -B build/cpp-tests -DMARROWDALE_EXTENSION=OFF -DMARROWDALE_CPP_TESTS=ON
//   cmake --build build/cpp-tests -j4
//   g++ -std=c++20 -O3 -ffp-contract=off -march=native -Isrc bench/cpp/projection_transform.cpp \
//       build/cpp-tests/libmarrowdale_core.a -ltbb -o build/projection_transform
//   build/projection_transform [rows input_dim output_dim runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "projection/random_projection.hpp"

int main(int argc, char** argv) {
  using namespace marrowdale;
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t input_dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const std::size_t output_dim = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 7;

  Generator g = Generator::from_seed(1);
  const NdArray<double> data = g.standard_normal(Shape::d2(rows, input_dim));
  const projection::RandomProjection p =
      projection::RandomProjection::create(input_dim, output_dim, projection::ProjectionType::gaussian(), g);

  std::vector<double> seconds;
  double checksum = 0.0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const NdArray<double> out = p.transform(data);
    const auto t1 = std::chrono::steady_clock::now();
    seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    checksum += out.as_slice_unchecked()[0];
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("transform [%zu, %zu] -> %zu: median %.4f s, best %.4f s (checksum %g)\n", rows, input_dim, output_dim,
              seconds[seconds.size() / 2], seconds.front(), checksum);
  return 0;
}
