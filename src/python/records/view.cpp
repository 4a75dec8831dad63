/*
 * Builds the tables that turn Python payloads into correspondence views, rig observations and
 * planar datasets. Each table is a function-local static, built on the first call and shared by
 * reference afterwards. Only the correspondence view adds a check that can refuse values already
 * read.
 */
#include "python/records/view.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lumetra_python {

using lumetra_core::CorrespondenceView;
using lumetra_core::CorrespondenceViewRaw;

const Record<CorrespondenceView>& Describe<CorrespondenceView>::get() {
  static const auto table =
      Record<CorrespondenceView>("CorrespondenceView")
          .field("points_3d", &CorrespondenceView::points_3d)
          .field("points_2d", &CorrespondenceView::points_2d)
          .defaulted("weights", &CorrespondenceView::weights, std::vector<double>{})
          // The fields were read as the raw form; the view's own checks run now, before
          // the enclosing record reads its next key, with their bare message texts.
          .check([](CorrespondenceView& view) -> std::optional<std::string> {
            // The lists are moved out of `view` and come back only through the assignment below,
            // so after a refusal `view` no longer holds usable data and only the message counts.
            auto checked = CorrespondenceView::from_raw(CorrespondenceViewRaw{
                std::move(view.points_3d), std::move(view.points_2d), std::move(view.weights)});
            if (!checked) return std::move(checked.error());
            view = std::move(*checked);
            return std::nullopt;
          });
  return table;
}

const Record<lumetra_core::RigViewObs>& Describe<lumetra_core::RigViewObs>::get() {
  static const auto table =
      Record<lumetra_core::RigViewObs>("RigViewObs").field("cameras", &lumetra_core::RigViewObs::cameras);
  return table;
}

const Record<lumetra_core::PlanarDataset>& Describe<lumetra_core::PlanarDataset>::get() {
  static const auto table =
      Record<lumetra_core::PlanarDataset>("PlanarDataset").field("views", &lumetra_core::PlanarDataset::views);
  return table;
}

}  // namespace lumetra_python
