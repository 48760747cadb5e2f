tf_bench(bots_nav DEPS tf_bots_nav tf_voxel tf_server)
