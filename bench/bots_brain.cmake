tf_bench(bots_brain DEPS tf_bots_brain tf_voxel tf_server)
