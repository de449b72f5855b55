# CUDA variant: filled in by the device layer.
if(TEZMAR_CUDA)
  enable_language(CUDA)
endif()
