tf_bench(bots_schematics DEPS tf_bots_skills tf_voxel)
