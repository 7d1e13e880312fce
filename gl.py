import velgrin, json
json.dump(velgrin.summed_list, open('s.json','w'))
