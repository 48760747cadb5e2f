tf_bench(voxel DEPS tf_world tf_voxel)
