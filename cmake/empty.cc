// The deliverables are assembled from OBJECT libraries; this keeps add_library happy.
