// Payload tables of the observation records: correspondence views, views with
// metadata, rig views and the planar and rig datasets. All are input records: data
// records that ignore unknown keys, every listed key required except `weights`.
//
// Every list here carries order (point i pairs with pixel i, a view's index is its
// position, a camera slot's position is the camera index), so none accepts a set.
//
// The datasets are read field by field; their constructors' checks (at least one view,
// four points per view, one slot per camera) are left to the problem type's input
// validation, which words them in its own messages. A CorrespondenceView is checked as
// soon as its keys are read (point counts, weight count, weight signs), and that
// message becomes the payload error as it stands.
#pragma once

#include "core/dataset.hpp"
#include "core/observation.hpp"
#include "core/view.hpp"
#include "python/convert.hpp"

namespace lumetra_python {

// NoMeta is written None and read only from None ("expected None").
template <>
struct Codec<lumetra_core::NoMeta> : UnitCodec<lumetra_core::NoMeta> {};

template <>
struct Describe<lumetra_core::CorrespondenceView> {
  static const Record<lumetra_core::CorrespondenceView>& get();
};

template <>
struct Describe<lumetra_core::RigViewObs> {
  static const Record<lumetra_core::RigViewObs>& get();
};

template <>
struct Describe<lumetra_core::PlanarDataset> {
  static const Record<lumetra_core::PlanarDataset>& get();
};

// {"obs": CorrespondenceView, "meta": M}; M needs a codec of its own (NoMeta above,
// the pipelines' metadata records beside their definitions).
template <class M>
struct Describe<lumetra_core::View<M>> {
  static const Record<lumetra_core::View<M>>& get() {
    using V = lumetra_core::View<M>;
    static const auto table = Record<V>("View").field("obs", &V::obs).field("meta", &V::meta);
    return table;
  }
};

template <class M>
struct Describe<lumetra_core::RigView<M>> {
  static const Record<lumetra_core::RigView<M>>& get() {
    using V = lumetra_core::RigView<M>;
    static const auto table = Record<V>("RigView").field("obs", &V::obs).field("meta", &V::meta);
    return table;
  }
};

// {"num_cameras": non-negative int, "views": [RigView, ...]}. Views whose slot count
// differs from num_cameras are read as they are; nothing indexes them here.
template <class M>
struct Describe<lumetra_core::RigDataset<M>> {
  static const Record<lumetra_core::RigDataset<M>>& get() {
    using D = lumetra_core::RigDataset<M>;
    static const auto table =
        Record<D>("RigDataset").field("num_cameras", &D::num_cameras).field("views", &D::views);
    return table;
  }
};

}  // namespace lumetra_python
