tf_bench(mover DEPS tf_voxel)
