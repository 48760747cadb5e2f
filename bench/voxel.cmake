tf_bench(voxel DEPS tf_server tf_voxel)
