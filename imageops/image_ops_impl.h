#pragma once
// Template definitions of imageops/image_ops.h.

template <typename Object>
itk::SmartPointer<Object> handOver(itk::SmartPointer<Object>& pointer) {
  itk::SmartPointer<Object> taken = pointer;
  pointer = nullptr;
  return taken;
}
