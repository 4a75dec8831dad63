/*
 * Table-driven checks that pin two contracts: the parameter indices that each fix mask yields, and
 * the integer value and text of each listed export kind. The cases use literal expectations, so
 * reordering a parameter block or the enum fails here.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/fix_mask.hpp"
#include "pipeline/config.hpp"

namespace {

using lumetra_core::DistortionFixMask;
using lumetra_core::IntrinsicsFixMask;
using Indices = std::vector<std::size_t>;

TEST(FixMask, IntrinsicsIndicesFollowTheBlockLayout) {
  struct Case {
    IntrinsicsFixMask mask;
    Indices indices;
  };
  // The empty mask must give no indices, so a field left out of an initializer has to default to
  // false.
  const Case cases[] = {
      {{}, {}},
      {{.fx = true}, {0}},
      {{.fy = true}, {1}},
      {{.cx = true}, {2}},
      {{.cy = true}, {3}},
      {{.fx = true, .cy = true}, {0, 3}},
      {{true, true, true, true}, {0, 1, 2, 3}},
  };
  // Vector equality also compares order, so the indices must come out ascending: fx with cy gives
  // {0, 3}, not {3, 0}.
  for (const Case& c : cases) EXPECT_EQ(c.mask.to_indices(), c.indices);
}

TEST(FixMask, DistortionIndicesFollowTheBlockLayout) {
  // Block order is [k1, k2, k3, p1, p2]: k3 sits before the tangential terms.
  struct Case {
    DistortionFixMask mask;
    Indices indices;
  };
  const Case cases[] = {
      {{}, {}},
      {{.k3 = true}, {2}},
      {{.p1 = true}, {3}},
      {{.k3 = true, .p1 = true, .p2 = true}, {2, 3, 4}},
      {{.k1 = true, .p2 = true}, {0, 4}},
      {{true, true, true, true, true}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mask.to_indices(), c.indices);
}

TEST(ExportKind, NamesAreTheSchemaIdsWithoutVersion) {
  using lumetra_pipeline::ExportKind;
  using lumetra_pipeline::name;
  const std::pair<ExportKind, std::string_view> cases[] = {
      {ExportKind::PlanarIntrinsics, "planar_intrinsics"},
      {ExportKind::ScheimpflugIntrinsics, "scheimpflug_intrinsics"},
      {ExportKind::SingleCamHandeye, "single_cam_handeye"},
      {ExportKind::LaserlineDevice, "laserline_device"},
      {ExportKind::RigExtrinsics, "rig_extrinsics"},
      {ExportKind::RigHandeye, "rig_handeye"},
      {ExportKind::RigLaserlineDevice, "rig_laserline_device"},
      {ExportKind::RigHandeyeLaserline, "rig_handeye_laserline"},
  };
  // Rows must stay in enumerator order, because the running index expects the values 0 to 7
  // without gaps.
  int index = 0;
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(static_cast<int>(kind), index++);
    EXPECT_EQ(name(kind), text);
  }
}

}  // namespace
