// replaced by the metric model
